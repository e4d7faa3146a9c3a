/*
 * These tests pin down the folder link's filter rules and its file-name helpers through tables of
 * inputs and expected results. The rule tests go from single-name classification through the
 * refusal a parsed rule set gives to the text forms used for storing and comparing rules. The name
 * tests cover splitting, numbering, cleaning and shortening of names. Everything works on plain
 * strings with a fixed clock value, so the tests need no folder on disk and may run in any order.
 */
#include "foldersync/rules.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "foldersync/names.h"

namespace vox::foldersync {
namespace VOX_FILE_LOCAL {

TEST(FolderRules, ExtensionsAndKinds) {
  struct Case {
    std::string name, mime, ext, nameExt, kind;
  };
  // In the first row the rules see "exe", while nameExtension keeps the blank after the last dot,
  // so KindOf finds no kind. A specific mime beats the extension, in whatever case it is written,
  // but a blank one or application/octet-stream leaves the decision to the extension.
  const Case cases[] = {
      {"setup.EXE. ", "", "exe", " ", "other"},  // trailing dot and blank only for the rules
      {".bashrc", "", "", "", "other"},
      {"README", "", "", "", "other"},
      {"song.mp3", "", "mp3", "mp3", "audio"},
      {"clip.mp4", "application/octet-stream", "mp4", "mp4", "video"},
      {"notes.txt", "", "txt", "txt", "document"},
      {"photo.JPG", " ", "jpg", "jpg", "image"},
      {"x.weird", "", "weird", "weird", "other"},
      {"x.weird", "text/plain", "weird", "weird", "document"},
      {"x.jpg", "Video/MP4", "jpg", "jpg", "video"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.mime);
    EXPECT_EQ(ExtensionOf(c.name), c.ext);
    EXPECT_EQ(nameExtension(c.name), c.nameExt);
    EXPECT_EQ(KindOf(c.name, c.mime), c.kind);
  }
  EXPECT_TRUE(IsExecutableName("setup.EXE. "));
  EXPECT_TRUE(IsExecutableName("app.apk"));
  // The same name is executable and a document: the two answers are independent, so onlyKinds and
  // blockExecutables can disagree about one file.
  EXPECT_EQ(KindOf("app.apk", ""), "document");
}

TEST(FolderRules, RejectionOrderAndLimits) {
  const int64_t now = 1'000'000'000'000;
  // value() unwraps the parse result, so "" arrives as absent rules and "{}" as present rules with
  // no filter set. Both must let every file pass.
  auto rules = [](const char* json) { return parseRules(json).value(); };
  struct Case {
    const char* what;
    const char* rules;
    std::string name;
    int64_t size;
    std::optional<int64_t> added;
    std::string want;
  };
  // Both limits are inclusive: 10485760 bytes pass and one more is refused, and an age of exactly
  // 86'400'000 ms still counts as one day. The huge age times 86'400'000 does not fit in int64_t,
  // so a plain multiplication would overflow. In the last row all three rules refuse the file, and
  // the answer does not follow the order of the JSON members.
  const Case cases[] = {
      {"no rules", "", "a.exe", 1, now, ""},
      {"empty rules", "{}", "a.exe", 1, now, ""},
      {"only .JPG takes jpg", R"({"onlyExtensions":[".JPG"]})", "a.jpg", 1, now, ""},
      {"only .JPG refuses jpeg", R"({"onlyExtensions":[".JPG"]})", "a.jpeg", 1, now,
       "onlyExtensions"},
      {"no extension refused", R"({"onlyExtensions":["txt"]})", "README", 1, now,
       "onlyExtensions"},
      {"no extension let in by .", R"({"onlyExtensions":["txt","."]})", "README", 1, now, ""},
      {"no extension let in by empty", R"({"onlyExtensions":[""]})", "README", 1, now, ""},
      {"except", R"({"exceptExtensions":["TMP"]})", "x.tmp", 1, now, "exceptExtensions"},
      {"kinds", R"({"onlyKinds":["image"]})", "x.pdf", 1, now, "onlyKinds"},
      {"size at limit passes", R"({"maxSizeBytes":10485760})", "x", 10485760, now, ""},
      {"size above limit", R"({"maxSizeBytes":10485760})", "x", 10485761, now, "maxSizeBytes"},
      {"age 0 refuses the past", R"({"maxAgeDays":0})", "x", 1, now - 1, "maxAgeDays"},
      {"age 0 takes now", R"({"maxAgeDays":0})", "x", 1, now, ""},
      {"age without time", R"({"maxAgeDays":0})", "x", 1, std::nullopt, ""},
      {"age one day edge", R"({"maxAgeDays":1})", "x", 1, now - 86'400'000, ""},
      {"age past one day", R"({"maxAgeDays":1})", "x", 1, now - 86'400'001, "maxAgeDays"},
      {"huge age no wrap", R"({"maxAgeDays":9223372036854775807})", "x", 1, 0, ""},
      {"block", R"({"blockExecutables":true})", "setup.EXE. ", 1, now, "blockExecutables"},
      {"block off", R"({"blockExecutables":false})", "setup.exe", 1, now, ""},
      // The first refusing rule names the reason.
      {"order", R"({"blockExecutables":true,"maxSizeBytes":0,"exceptExtensions":["exe"]})",
       "a.exe", 5, now, "exceptExtensions"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The mime is empty for each row, so the onlyKinds row gets its kind from the ".pdf" ending
    // alone.
    EXPECT_EQ(Rejection(c.name, c.size, c.added, "", rules(c.rules), now), c.want);
  }
}

TEST(FolderRules, ParseCanonicalAndSame) {
  EXPECT_FALSE(parseRules("").value().has_value());
  // One case each for broken syntax, a top level that is not an object, a string in place of a
  // list, and a string in place of a number.
  for (const char* bad : {"{", "[]", R"({"onlyKinds":"image"})", R"({"maxAgeDays":"1"})"}) {
    SCOPED_TRACE(bad);
    Result<std::optional<Rules>> r = parseRules(bad);
    ASSERT_FALSE(r.ok());
    // rfind with position 0 can match only at the start, which makes this a prefix check.
    EXPECT_EQ(r.error().text().rfind("foldersync: правила связки: ", 0), 0u);
  }
  const Rules r = *parseRules(
      R"({"onlyExtensions":["b",".A","a"],"onlyKinds":["video","image"],"maxAgeDays":3,)"
      R"("maxSizeBytes":9,"blockExecutables":false,"exceptExtensions":["X"]})").value();
  using namespace std::string_literals;
  // Keys and list items are sorted and extensions normalized, so ".A" and "a" both become "a" and
  // both stay. The s suffix keeps the length of the literal; without it the text would end at the
  // first NUL.
  EXPECT_EQ(canonical(r), "blockExecutables=false\0exceptExtensions=x\0maxAgeDays=3\0"
                          "maxSizeBytes=9\0onlyExtensions=a,a,b\0onlyKinds=image,video"s);
  // The stored JSON keeps the spelling and item order the person gave; only the canonical form
  // normalizes them.
  EXPECT_EQ(rulesJSON(r).value(),
            R"({"onlyExtensions":["b",".A","a"],"exceptExtensions":["X"],)"
            R"("onlyKinds":["video","image"],"maxAgeDays":3,"maxSizeBytes":9,)"
            R"("blockExecutables":false})");
  EXPECT_EQ(*parseRules(rulesJSON(r).value()).value(), r);
  EXPECT_EQ(canonical(std::nullopt), "");
  EXPECT_EQ(canonical(Rules{}), "");
  EXPECT_EQ(rulesJSON(std::nullopt).value(), "");

  auto same = [](const char* a, const char* b) {
    return SameRules(parseRules(a).value(), parseRules(b).value());
  };
  EXPECT_TRUE(same(R"({"onlyExtensions":["JPG",".png"]})", R"({"onlyExtensions":["png","jpg"]})"));
  EXPECT_TRUE(same(R"({"onlyKinds":["video","image"]})", R"({"onlyKinds":["image","video"]})"));
  EXPECT_TRUE(same("", "{}"));
  // An explicit false is a set member and differs from an absent one, although neither blocks
  // anything.
  EXPECT_FALSE(same("", R"({"blockExecutables":false})"));
  // Duplicates count in the comparison, and the kinds below are compared with their case, unlike
  // extensions.
  EXPECT_FALSE(same(R"({"onlyExtensions":["a","a"]})", R"({"onlyExtensions":["a"]})"));
  EXPECT_FALSE(same(R"({"onlyKinds":["Image"]})", R"({"onlyKinds":["image"]})"));
}

TEST(FolderNames, SplitAndUnique) {
  struct Case {
    std::string in, stem, ext;
  };
  // An ending counts as an extension up to 16 bytes with its dot, and not when it holds a blank.
  // ".tar.gz" is kept whole unless that would leave an empty stem.
  const Case cases[] = {
      {"report.final.pdf", "report.final", ".pdf"},
      {"backup.TAR.gz", "backup", ".TAR.gz"},
      {"a/b.tar.gz", "a/b", ".tar.gz"},
      {".tar.gz", ".tar", ".gz"},  // the earlier dot leads the name
      {"file.with space", "file.with space", ""},
      {".bashrc", ".bashrc", ""},
      {"x.abcdefghijklmnop", "x.abcdefghijklmnop", ""},  // 17 bytes with the dot
      {"x.abcdefghijklmno", "x", ".abcdefghijklmno"},
      {"dir.d/noext", "dir.d/noext", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(SplitExt(c.in), std::make_pair(c.stem, c.ext));
  }
  std::set<std::string> taken = {"photo.jpg", "photo (2).jpg", "a/b.tar.gz"};
  EXPECT_EQ(UniqueName("photo.jpg", taken), "photo (3).jpg");
  EXPECT_EQ(UniqueName("a/b.tar.gz", taken), "a/b (2).tar.gz");
  EXPECT_EQ(UniqueName("new.txt", taken), "new.txt");
  // UniqueName only looks names up; reserving the chosen one is left to the caller.
  EXPECT_EQ(taken.size(), 3u);
}

TEST(FolderNames, SafeNamesAndPaths) {
  struct NameCase {
    std::string in, want;
  };
  // Both kinds of slash separate segments and the last segment is what remains. Hidden, empty or
  // NUL-bearing results fall back to the given id.
  const NameCase names[] = {
      {"../../x/y.txt", "y.txt"}, {"..\\..\\evil.txt", "evil.txt"}, {".hidden", "ID"},
      {"..", "ID"},               {".", "ID"},                      {"", "ID"},
      {"dir/", "dir"},            {std::string("a\0b", 3), "ID"},   {"a/../../.bashrc", "ID"},
  };
  for (const NameCase& c : names) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(safeFileName(c.in, "ID"), c.want);
  }
  const std::string deep = "a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p/q";  // 17 segments
  struct PathCase {
    std::string in;
    bool kept;
  };
  const PathCase paths[] = {
      {"docs/2024/a.pdf", true}, {"docs/../x", false},  {"/etc/x", false},
      {"c:x", false},            {"a//b", false},       {"a\\b", false},
      {deep, true},              {deep + "/r", false},  {"", false},
      {"a/.git/x", false},       {std::string("a\0b", 3), false},
  };
  for (const PathCase& c : paths) {
    SCOPED_TRACE(c.in);
    // A refused path comes back empty; it is not repaired into a usable one.
    EXPECT_EQ(safeRelPath(c.in), c.kept ? c.in : "");
  }
  EXPECT_EQ(idSegment("f_0123456789abcdef"), "f_0123456789abcdef");
  for (std::string bad : {std::string("../../x"), std::string("/tmp/x"), std::string("a/b"),
                          std::string(".x"), std::string("x\0y", 3), std::string(300, 'a'),
                          std::string()}) {
    SCOPED_TRACE(bad);
    const std::string s = idSegment(bad);
    // 21 bytes are "file-" plus 16 more, whatever the length of the refused id.
    EXPECT_EQ(s.size(), 21u);
    EXPECT_EQ(s.rfind("file-", 0), 0u);
  }
}

TEST(FolderNames, FitSegment) {
  const std::string ascii = std::string(296, 'a') + ".pdf";
  // 227 bytes, "~" with eight digits, and ".pdf" make 240 bytes.
  EXPECT_EQ(fitSegment(ascii), std::string(227, 'a') + "~1cfa3906.pdf");
  std::string cyr;
  for (int i = 0; i < 150; ++i) cyr += "я";
  const std::string fitted = fitSegment(cyr + ".pdf");
  std::string want;
  // Each letter takes two bytes, so a cut at 227 would split one; 113 letters give 226 bytes and
  // the whole name 239.
  for (int i = 0; i < 113; ++i) want += "я";
  EXPECT_EQ(fitted, want + "~69d721e0.pdf");
  EXPECT_EQ(fitted.size(), 239u);
  // A name of 255 bytes is left alone, although a shortened one ends up at 240 at most.
  EXPECT_EQ(fitSegment(std::string(255, 'b')), std::string(255, 'b'));
  EXPECT_EQ(fitPath("x/" + ascii), "x/" + std::string(227, 'a') + "~1cfa3906.pdf");
}

}  // namespace
}  // namespace vox::foldersync
