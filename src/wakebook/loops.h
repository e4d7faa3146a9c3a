// The periodic loops that report to the wake book: their names, periods and
// wake reasons, in one place so that owners and readers agree.
#pragma once

#include <chrono>
#include <string_view>

namespace vox::wakebook {

// Reasons shared by several loops.
inline constexpr std::string_view kReasonOnTimer = "по часам";

// Each relay connection's clock ping. The period is the client's ping period.
inline constexpr std::string_view kRelayPingLoop = "связь: пинг реле";
inline constexpr std::chrono::seconds kRelayPingPeriod{25};  // the default
inline constexpr std::string_view kReasonRelayUp = "связь поднялась";

// The engine's receive load sampler.
inline constexpr std::string_view kLoadSamplerLoop = "приём: замер нагрузки";
inline constexpr std::chrono::milliseconds kLoadSamplerPeriod{100};
inline constexpr std::string_view kReasonReceiveBusy = "приём не пуст";

// The engine's chase of chats whose history is not assembled.
inline constexpr std::string_view kAssemblyChaseLoop = "сборка: несобранные чаты спрашивают историю";
inline constexpr std::chrono::seconds kAssemblyChasePeriod{300};

// The keeper guard.
inline constexpr std::string_view kGuardLoop = "охрана: проверка сторожа";
inline constexpr std::chrono::seconds kGuardPeriod{300};

// Each facade connection's presence question.
inline constexpr std::string_view kPresenceQuestionLoop = "присутствие: вопрос смотрящего";
inline constexpr std::chrono::seconds kPresenceQuestionPeriod{10};
inline constexpr std::string_view kReasonViewWatched = "смотрят вид";

// The facade's idle-lock watcher.
inline constexpr std::string_view kIdleLockLoop = "замок: срок бездействия";
inline constexpr std::chrono::seconds kIdleLockPeriod{10};

// The call heartbeat and the sweep of silent peers.
inline constexpr std::string_view kCallHeartbeatLoop = "звонок: пульс присутствия";
inline constexpr std::chrono::seconds kCallHeartbeatPeriod{5};
inline constexpr std::string_view kCallSweepLoop = "звонок: отсев молчащих";
inline constexpr std::chrono::seconds kCallSweepPeriod{2};

}  // namespace vox::wakebook
