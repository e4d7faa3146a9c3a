// Talking to the hostile member program (hostile_member.cpp) from a test:
// one verb line on its standard input, one answer line on its output.
#pragma once

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/node_process.h"
#include "tests/e2e/relay_log.h"

namespace vox::e2e {

inline std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// The member's answer to a verb line: its words after "DONE <verb>", none
// (and a failed test) on "FAILED" or no answer within the limit. Answers
// to earlier asks of the same verb are counted out first.
inline std::vector<std::string> AskMember(Process& member, const std::string& line,
                                          std::chrono::seconds limit) {
  const std::string verb = words(line).at(0);
  auto answers = [&] {
    std::vector<std::string> out;
    std::istringstream in(member.Output());
    for (std::string l; std::getline(in, l);) {
      if (l.rfind("DONE " + verb, 0) == 0 || l.rfind("FAILED " + verb, 0) == 0) out.push_back(l);
    }
    return out;
  };
  const size_t before = answers().size();
  member.Write(line + "\n");
  std::vector<std::string> got;
  const bool answered = WaitFor([&] { return (got = answers()).size() > before; }, limit);
  EXPECT_TRUE(answered) << line << "\n" << member.Output();
  if (!answered) return {};
  EXPECT_EQ(got[before].rfind("DONE ", 0), 0u) << got[before];
  auto w = words(got[before]);
  if (w.size() < 2 || w[0] != "DONE") return {};
  return {w.begin() + 2, w.end()};
}

// Ends the member by closing its input, as it ends at the end of its verbs.
inline void EndMember(std::unique_ptr<Process>& member) {
  if (member) {
    member->CloseStdin();
    member->Wait(std::chrono::seconds(20));
  }
  member.reset();
}

}  // namespace vox::e2e
