#include "termclient/names.h"

#include <gtest/gtest.h>

#include "termclient/lines.h"
#include "termclient/wrap.h"

namespace vox::termclient {
namespace VOX_FILE_LOCAL {

json::Value parse(std::string_view s) { return json::Parse(s).value(); }

// Two members showing one name are told apart by their DIDs' tails, and a
// name that only looks like another's (blanks, zero-width code points)
// counts as the same; a name alone gets no tail.
TEST(Names, AClashingNameGetsItsDIDTail) {
  nameBook book;
  const json::Value members = parse(R"({"members":[
      {"id":"did:vox:alice0001","name":"Alice"},
      {"id":"did:vox:bob000002","name":"Bob"},
      {"id":"did:vox:mallory03","name":"Al\u200Bice "}]})");
  book.noteMembers(&members);
  EXPECT_EQ(book.tailFor("did:vox:alice0001", "Alice"), "…lice0001");
  EXPECT_EQ(book.tailFor("did:vox:mallory03", "Al\u200Bice "), "…allory03");
  EXPECT_EQ(book.tailFor("did:vox:bob000002", "Bob"), "");
  for (const char* lookalike :
       {"Alice\uFE0F", "\u3164Alice", "Al\u00ADice", "Alice\U000E0041", "Alice\u2800",
        "A\u17B4lice\u17B5", "Al\u206Aice\u206F", "Alice\U0001D173\U0001D17A", "Ali\uFFF9ce\uFFFB",
        "\u115F\u1160Alice\uFFA0", "Alice\U0003FFFE", "\u00A0Alice\u3000"}) {
    EXPECT_EQ(nameKey(lookalike), "Alice") << lookalike;
  }
  // Runs of white space read as one.
  EXPECT_EQ(nameKey("Al\u00A0 \u2003ice"), "Al ice");
  // Authors of rows count too: a member not (yet) in the list.
  nameBook rows;
  const json::Value list = parse(R"([
      {"author":{"id":"did:vox:bob000002","name":"Bob"}},
      {"author":{"id":"did:vox:eve00004","name":"Bob"}},
      {"author":{"id":"did:vox:nameless","name":""}}])");
  rows.noteRows(&list);
  EXPECT_EQ(rows.tailFor("did:vox:eve00004", "Bob"), "…eve00004");
  EXPECT_EQ(rows.tailFor("did:vox:nameless", ""), "");
  // A tail is terminal-safe whatever the id holds.
  EXPECT_EQ(didTail("did:x:\x1b[2Jabc"), "…:\xEF\xBF\xBD[2Jabc");
}

// The client's own part of a row carries an attribute that member text
// cannot: a name printed on a terminal is marked, its tail faint, and the
// escapes take no columns when a line is wrapped.
TEST(Names, TheAuthorIsMarkedOnATerminal) {
  nameBook book;
  book.note("did:vox:alice0001", "Alice");
  book.note("did:vox:mallory03", "Alice");
  const json::Value row =
      parse(R"({"id":"m1","author":{"id":"did:vox:mallory03","name":"Alice"},"text":"hi"})");
  EXPECT_EQ(timelineLine(row), "  Alice: hi");
  EXPECT_EQ(timelineLine(row, &book), "  Alice …allory03: hi");
  const std::string marked = timelineLine(row, &book, true);
  EXPECT_EQ(marked, "  \x1b[1mAlice\x1b[22m \x1b[2m…allory03\x1b[22m\x1b[1m:\x1b[22m hi");
  EXPECT_EQ(columnsOf(marked), columnsOf("  Alice …allory03: hi"));
  EXPECT_EQ(wrapToWidth(marked, 20), marked);
  // A member's own escapes never reach the line.
  const json::Value forged = parse(R"({"author":{"name":"\u001b[1mAlice"},"text":"\u001b[22m"})");
  EXPECT_EQ(timelineLine(forged, nullptr, true).find("\x1b[1m\x1b"), std::string::npos);
  EXPECT_EQ(timelineLine(forged, nullptr, true), "  \x1b[1m\xEF\xBF\xBD[1mAlice\x1b[22m\x1b[1m:\x1b[22m \xEF\xBF\xBD[22m");
}

// Forty-odd "y" as a row's head shows them: cut with "…" to the bound.
std::string headCut() {
  return std::string(kHeadColumns - runeColumns(U'…'), 'y') + "…";
}

// A name or title in a row's head cannot be padded: runs of white space
// read as one blank and it is cut with "…" to kHeadColumns columns, so once
// the terminal narrows no word of it starts a row as another head.
TEST(Names, AHeadNameCannotPad) {
  EXPECT_EQ(headName(std::string(48, 'y') + "  Alice"), headCut());
  EXPECT_EQ(headName("  Bob \u00A0\u3000 Smith\t"), "Bob Smith");
  EXPECT_EQ(headName("Ann\n\x1b[2J"), "Ann↵\xEF\xBF\xBD[2J");
  const std::string longCyrillic = "Александр Сергеевич Пушкин-Гончаров-Ланской";
  EXPECT_LE(columnsOf(headName(longCyrillic)), kHeadColumns);
  // Names that differ only past the cut read the same, so they get tails.
  nameBook book;
  book.note("did:vox:first001", std::string(40, 'y') + "A");
  book.note("did:vox:second02", std::string(40, 'y') + "B");
  EXPECT_EQ(book.tailFor("did:vox:second02", std::string(40, 'y') + "B"), "…second02");
}

// The bracketed word of a client's own notice carries the client's mark on
// a terminal; member text printed beside it has none.
TEST(Names, OwnNoticesAreMarked) {
  EXPECT_EQ(markOwnNotice("[vox-agent] the node refused", true),
            "\x1b[1m[vox-agent]\x1b[22m the node refused");
  EXPECT_EQ(markOwnNotice("[vox-agent] x", false), "[vox-agent] x");
  EXPECT_EQ(markOwnNotice("usage: vox-agent", true), "usage: vox-agent");
}

}  // namespace
}  // namespace vox::termclient
