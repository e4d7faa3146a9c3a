// docs/facade.md against the node's own tables: every command and view has
// its section, a command's section names exactly the fields its handler
// reads (the command table's lists), every option the hello advertises is
// among its section's fields, every other name a section gives is a word of
// the node's code, and every example is a frame of that command or view
// with documented fields only.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/testing_temp_dir.h"
#include "rerave/commands/command_table.h"
#include "rerave/surface.h"

namespace vox::agentclient {
namespace VOX_FILE_LOCAL {

namespace fs = std::filesystem;

fs::path sourceDir() {
  const char* dir = std::getenv("VOX_SOURCE_DIR");
  return dir != nullptr && *dir != '\0' ? fs::path(dir) : fs::path(".");
}

struct section {
  bool view = false;
  std::vector<std::string> fields;  // from the Fields: or Parameters: line
  // Those outside parentheses: the frame's own fields. Names inside
  // parentheses are members of a field's object, or words of its
  // description.
  std::set<std::string> topFields;
  bool hasFieldLine = false;
  std::string example;  // the JSON of the Example: line
};

// Sections "#### `name`" under "## Commands" and "## Views".
std::map<std::string, section> sectionsOf(const std::string& doc) {
  std::map<std::string, section> out;
  std::istringstream in(doc);
  std::string line, part;
  section* cur = nullptr;
  const std::regex ticked("`([^`]*)`");
  while (std::getline(in, line)) {
    if (line.rfind("## ", 0) == 0) {
      part = line.substr(3);
      cur = nullptr;
      continue;
    }
    if (line.rfind("#### `", 0) == 0 && line.back() == '`') {
      const std::string name = line.substr(6, line.size() - 7);
      EXPECT_EQ(out.count(name), 0u) << "two sections for " << name;
      cur = &out[name];
      cur->view = part == "Views";
      EXPECT_TRUE(part == "Commands" || part == "Views") << name << " under " << part;
      continue;
    }
    if (cur == nullptr) continue;
    const bool fieldLine = line.rfind("Fields", 0) == 0 || line.rfind("Parameters:", 0) == 0;
    if (fieldLine) {
      cur->hasFieldLine = true;
      for (std::sregex_iterator it(line.begin(), line.end(), ticked), end; it != end; ++it) {
        const std::string t = (*it)[1];
        // A command named for comparison is no field.
        if (rerave::isCommandName(t)) continue;
        cur->fields.push_back(t);
        const std::string before = line.substr(0, static_cast<size_t>(it->position()));
        if (std::count(before.begin(), before.end(), '(') ==
            std::count(before.begin(), before.end(), ')')) {
          cur->topFields.insert(t);
        }
      }
    }
    if (line.rfind("Example: `", 0) == 0 && line.back() == '`') {
      cur->example = line.substr(10, line.size() - 11);
    }
  }
  return out;
}

// Every quoted word in the node's code outside the tests: the keys it can
// read. A field of the reference that is none of them is a slip.
std::set<std::string> wordsOfTheCode() {
  std::set<std::string> words;
  const std::regex quoted("\"([A-Za-z][A-Za-z0-9]*)\"");
  for (const auto& e : fs::recursive_directory_iterator(sourceDir() / "src")) {
    const std::string name = e.path().filename().string();
    if (!e.is_regular_file() || name.find("_test") != std::string::npos ||
        name.rfind("testing_", 0) == 0) {
      continue;
    }
    if (e.path().extension() != ".cpp" && e.path().extension() != ".h") continue;
    const std::string text = vox::testing::ReadFileBytes(e.path().string());
    for (std::sregex_iterator it(text.begin(), text.end(), quoted), end; it != end; ++it) {
      words.insert((*it)[1]);
    }
  }
  return words;
}

TEST(FacadeReferenceTest, EveryCommandAndViewWithKnownFieldsAndAnExample) {
  const fs::path path = sourceDir() / "docs" / "facade.md";
  const std::string doc = vox::testing::ReadFileBytes(path);
  ASSERT_FALSE(doc.empty()) << path;
  const auto sections = sectionsOf(doc);
  const std::set<std::string> words = wordsOfTheCode();
  ASSERT_TRUE(words.count("chat")) << "the node's code was not found under " << sourceDir();

  for (std::string_view c : rerave::commandNames()) {
    auto it = sections.find(std::string(c));
    EXPECT_TRUE(it != sections.end() && !it->second.view) << "no section for the command " << c;
  }
  for (std::string_view v : rerave::viewNames()) {
    auto it = sections.find(std::string(v));
    EXPECT_TRUE(it != sections.end() && it->second.view) << "no section for the view " << v;
  }
  // Each command's fields are those its handler reads, both ways: a field
  // the handler reads is documented, and a documented field is read.
  for (std::string_view c : rerave::commandNames()) {
    SCOPED_TRACE(c);
    const std::vector<std::string_view>* reads = rerave::commandFields(c);
    ASSERT_NE(reads, nullptr) << "the command table lists no fields for it";
    auto it = sections.find(std::string(c));
    if (it == sections.end()) continue;  // said above
    const std::set<std::string> read(reads->begin(), reads->end());
    for (const std::string& f : read) {
      EXPECT_TRUE(it->second.topFields.count(f))
          << "the handler reads " << f << ", the reference does not name it";
    }
    for (const std::string& f : it->second.topFields) {
      EXPECT_TRUE(read.count(f))
          << "the reference names " << f << ", the handler does not read it";
    }
  }
  // The options the hello advertises are fields the reference names.
  for (const rerave::optionTable* table : {&rerave::commandOptions(), &rerave::viewOptions()}) {
    for (const auto& [name, options] : *table) {
      auto it = sections.find(std::string(name));
      if (it == sections.end()) continue;  // said above
      for (std::string_view o : options) {
        EXPECT_NE(std::find(it->second.fields.begin(), it->second.fields.end(), o),
                  it->second.fields.end())
            << name << " does not name its advertised option " << o;
      }
    }
  }
  for (const auto& [name, s] : sections) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(s.view ? rerave::isViewName(name) : rerave::isCommandName(name))
        << "a section for something the node does not have";
    EXPECT_TRUE(s.hasFieldLine) << "no Fields: or Parameters: line";
    // Members of a field's object (and a view's parameters, which the
    // command table does not hold) are at least words of the code.
    std::set<std::string> named = s.topFields;
    for (const std::string& f : s.fields) {
      // Nested keys may be named as a.b.
      std::istringstream parts(f);
      for (std::string p; std::getline(parts, p, '.');) {
        EXPECT_TRUE(words.count(p)) << "the field " << f << " is not read by the node";
      }
      if (s.view) named.insert(f.substr(0, f.find('.')));
    }
    auto example = json::Parse(s.example);
    ASSERT_TRUE(example.ok() && example->IsObject()) << "no example, or not a JSON object: "
                                                     << s.example;
    EXPECT_EQ(example->GetString(s.view ? "watch" : "do"), name);
    for (const json::Member& m : example->object()) {
      if (m.first == "do" || m.first == "watch" || m.first == "tag") continue;
      EXPECT_TRUE(named.count(m.first)) << "the example's " << m.first << " is not documented";
    }
  }
}

}  // namespace
}  // namespace vox::agentclient
