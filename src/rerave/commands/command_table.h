// The command table: every name of the command list routes to a handler.
// A handler that is not built yet answers "unsupported"; the issues that
// build a family replace its entries here.
//
// To add a command: write its handler beside its family and replace the
// entry in commandTable() (command_table.cpp).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "engine/core/node.h"

namespace vox::rerave {

class connState;

// One command call after the gate: the connection, the tag, the frame, the
// open node (none for the commands answered before a profile exists), and
// its two contexts, each named for what ends it.
struct commandCall {
  connState& conn;
  int64_t tag;
  std::string_view name;
  const json::Value& frame;
  std::shared_ptr<engine::Node> node;
  // Ends at the command's time limit.
  Context timeLimit;
  // Ends when a seal, a wipe or the facade's close wants the gate, not at
  // the time limit: a send of a large local file goes on past its answer,
  // but never keeps the node from sealing or closing.
  Context gateWanted;
};

using commandHandler = std::function<void(const commandCall&)>;

struct commandEntry {
  commandHandler run;
  // Answered whenever the node is unsealed, with or without an open node.
  bool beforeProfile = false;
};

// Every name of the command list but the eight vault commands, which the
// vault handler answers before the gate.
const std::map<std::string_view, commandEntry, std::less<>>& commandTable();

// The fields of the frame the command's handler reads (the vault
// commands' included), beside "do", "tag" and "origin"; none for a name
// that is no command.
const std::vector<std::string_view>* commandFields(std::string_view name);

// The answer of a name whose handler is not built yet.
void notBuiltYet(const commandCall& call);
// For tests: the names still answered by notBuiltYet.
std::vector<std::string_view> TEST_namesNotBuilt();

}  // namespace vox::rerave
