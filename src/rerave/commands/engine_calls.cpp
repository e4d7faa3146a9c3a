#include "rerave/commands/engine_calls.h"

namespace vox::rerave {

const Error errEngineCallNotBuilt = Error::New("rerave: вызов узла ещё не собран");

}  // namespace vox::rerave
