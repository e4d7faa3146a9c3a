// The verbs that open one link, do one thing and end: "say", "read",
// "chats", "health" and the command verbs "profile", "join", "direct",
// "accept" and "decline".
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "agentclient/link.h"
#include "base/error.h"
#include "base/json.h"
#include "health.h"

namespace vox::agent {

// Fixed causes of the command verbs' refusals.
extern const Error ErrNoProfileName;  // "no profile name"
extern const Error ErrNoInviteLink;   // "no invite link"
extern const Error ErrNoAddressee;    // "direct: no addressee"
extern const Error ErrNotADID;        // "direct: address is not a DID"
extern const Error ErrNotAFile;       // "not a file"

struct verbEnv {
  std::function<Result<std::unique_ptr<agentclient::client>>()> open;
  std::string queue;
  // Where the verbs' messages go (standard error).
  std::function<void(const std::string&)> say;
  // A record line in its own field order on standard output.
  std::function<void(const std::string&)> print;
};

// Writes the "client_failed" line and the message; exit code 1.
int failRun(const verbEnv& env, const Error& e);

int runSay(const verbEnv& env, const std::vector<std::string>& words, std::istream& in);
int runRead(const verbEnv& env, const std::vector<std::string>& words);
int runChats(const verbEnv& env);
int runHealth(const verbEnv& env, const std::function<Result<health>()>& ask);

// The frame of a command verb; a refusal before anything is sent. flagText
// gets the flag parser's message and flag list when a flag was bad.
Result<json::Value> commandFrame(const std::string& verb, const std::vector<std::string>& words,
                                 std::string* flagText);
// The node reads the file itself from the given path: the agent sends no bytes.
int runSendFile(const verbEnv& env, const std::vector<std::string>& words, const std::string& cwd);
// What a join refusal's code means, for a refusal that came without words;
// empty for other codes.
std::string joinRefusalWords(std::string_view code);
int runCommand(const verbEnv& env, const std::string& verb, const std::vector<std::string>& words);

}  // namespace vox::agent
