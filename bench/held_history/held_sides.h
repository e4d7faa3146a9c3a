// A bench's reads on a short history and on a long one, side by side: both
// held histories (held_history.h) over the same 100 chats, written once per
// run or taken from a run that kept them, and each round run in a process
// of its own on a fresh copy of one of them, on the node's own stack
// (store::OpenNodeStack under the history's seal key) with the node itself
// over it. Rounds alternate which history goes first; each figure's median
// and spread (low..high) on both, and long / short, are printed, with the
// machine's load average before and after.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../rounds.h"
#include "base/error.h"
#include "engine/core/node.h"
#include "held_history.h"
#include "identity/identity.h"
#include "store/stack/node_stack.h"

namespace vox::bench {

struct heldSidesOptions {
  int shortN = 1000;
  int heldN = 100'000;
  int rounds = 5;
  // Where the histories are kept between runs ("<keep>/held-<N>"); empty:
  // written into temporary directories and removed at the end.
  std::string keep;
};


// The node over a copy of a held history, as it starts on a person's
// device: the stack opened under the seal key, then engine::Node.
struct heldNode {
  std::unique_ptr<store::NodeStack> stack;
  std::unique_ptr<engine::Node> node;
  double openMS = 0, startMS = 0;  // the open of the store, the node's start

  Error open(const heldHistory& h, const identity::Identity& id, const std::string& dir);
  void close();
  ~heldNode() { close(); }
};

// One round on the copy in dir of a history opened as id: the figures in
// the order of their names.
using heldRound = std::function<Result<std::vector<double>>(
    const heldHistory& h, const identity::Identity& id, const std::string& dir)>;

// Reads "-short N", "-held N", "-rounds N" and "-keep DIR" from argv[from..]
// over the defaults in o (on anything else prints the usage and gives 2),
// runs the rounds and prints the table under title; the process's exit
// code. The caller must run no other thread.
int RunHeldSides(int argc, char** argv, int from, heldSidesOptions o, const char* title,
                 const std::vector<std::string>& figures, const heldRound& round);

double MsSince(std::chrono::steady_clock::time_point t0);

// What this process has read from the disk itself (not from the system's
// page cache) so far, in KB: "read_bytes" of /proc/self/io.
double DiskReadKB();

}  // namespace vox::bench
