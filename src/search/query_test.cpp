#include "search/query.h"

#include <gtest/gtest.h>

#include <string>

namespace vox::search {
namespace VOX_FILE_LOCAL {

// "+tok_tok*(raw)" per included clause, "-…" per excluded one.
std::string Render(const Query& q) {
  std::string out;
  auto clause = [&](char sign, const Clause& c) {
    if (!out.empty()) out += ' ';
    out += sign;
    for (size_t i = 0; i < c.Tokens.size(); ++i) out += (i ? "_" : "") + c.Tokens[i];
    if (c.Prefix) out += '*';
    out += "(" + c.Raw + ")";
  };
  for (const Clause& c : q.Include) clause('+', c);
  for (const Clause& c : q.Exclude) clause('-', c);
  return out;
}

TEST(Parse, Table) {
  struct Case {
    std::string query;
    bool prefixLast;
    std::string want;
  };
  const Case cases[] = {
      {"", true, ""},
      {"-", false, ""},
      {"*", false, ""},
      {"\"\"", true, ""},
      {"-кот", false, "-кот(кот)"},
      {"Кот*", false, "+кот*(Кот)"},
      {"кот**", false, "+кот*(кот*)"},  // one star is taken off
      {"кот", false, "+кот(кот)"},
      {"кот", true, "+кот*(кот)"},
      {"кот ", true, "+кот(кот)"},
      {"кот\t", true, "+кот(кот)"},
      // U+2000 is no query space: it neither ends the query nor splits it.
      {"кот\u2000", true, "+кот*(кот\u2000)"},
      {"a\u2000b", false, "+a_b(a\u2000b)"},
      {"a\u0085b", false, "+a_b(a\u0085b)"},
      {"a\u3000b\u00A0c", false, "+a(a) +b(b) +c(c)"},
      {"-кот*", false, "-кот*(кот)"},
      {"-кот", true, "-кот(кот)"},
      // The implicit prefix goes only to the last piece, and only when that
      // piece is included, unquoted and has words.
      {"рыжий кот", true, "+рыжий(рыжий) +кот*(кот)"},
      {"рыжий -кот", true, "+рыжий(рыжий) -кот(кот)"},
      {"рыжий -", true, "+рыжий(рыжий)"},
      {"рыжий \"кот\"", true, "+рыжий(рыжий) +кот(кот)"},
      {"\"рыжий кот", true, "+рыжий_кот(рыжий кот)"},
      {"\"рыжий кот\" -\"серый пёс\" x", false, "+рыжий_кот(рыжий кот) +x(x) -серый_пес(серый пёс)"},
      {"\"кот*\"", false, "+кот(кот*)"},
      {"ab\"cd ef\"gh", false, "+ab(ab) +cd_ef(cd ef) +gh(gh)"},
      // A dash before a space or at the end begins an ordinary piece.
      {"- кот -", false, "+кот(кот)"},
      {"--кот", false, "-кот(-кот)"},
      {"e-mail", true, "+e_mail*(e-mail)"},
      {"東京", true, "+東_京*(東京)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query + (c.prefixLast ? " (prefix last)" : ""));
    const Query q = Parse(c.query, c.prefixLast);
    EXPECT_EQ(Render(q), c.want);
    EXPECT_EQ(q.Raw, c.query);
    EXPECT_EQ(q.Empty(), q.Include.empty());
  }
}

}  // namespace
}  // namespace vox::search
