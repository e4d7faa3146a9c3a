// Steps the end-to-end tests take with a node process: waiting for its
// facade's address and stopping it by signal.
#pragma once

#include <signal.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "tests/e2e/node_process.h"

namespace vox::e2e {

// The port of the "VOX-FACADE ws://HOST:PORT/rerave" line, once the start
// lines that follow it are out too; 0 when they did not come.
inline uint16_t FacadePort(Process& p) {
  auto line = p.WaitLine("VOX-FACADE ws://");
  if (!line || !p.WaitLine("rerave/1 на ws://")) return 0;
  return static_cast<uint16_t>(std::atoi(line->c_str() + line->rfind(':') + 1));
}

// SIGTERM, then the clean exit and its closing line.
inline void StopNode(Process& p) {
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
  const std::string out = p.Output();
  EXPECT_NE(out.find("останавливаюсь по сигналу"), std::string::npos) << out;
  EXPECT_NE(out.find("узел закрыт за "), std::string::npos) << out;
  EXPECT_EQ(out.find("не закрылся"), std::string::npos) << out;
}

}  // namespace vox::e2e
