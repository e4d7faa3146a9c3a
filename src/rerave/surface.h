// The fixed surface of the rerave/1 facade: view names, command names, the
// options the hello advertises, the row lists of the patchable views, and
// the two errors of first initialisation that callers tell apart by
// identity. Built before the first connection and never changed; readers
// take them without locks.
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vox::rerave {

// Whose state a view shows. The facade reads only the names; the scope is
// there for the reader of the table.
enum class viewScope { kNode, kChat, kCollection };

struct viewEntry {
  std::string_view name;
  viewScope scope;
};

// Optional members advertised for a view or a command, in their order.
using optionTable = std::vector<std::pair<std::string_view, std::vector<std::string_view>>>;

// The 28 views, grouped by scope.
const std::vector<viewEntry>& viewTable();
// The view names in ascending byte order: the hello's "views".
const std::vector<std::string_view>& viewNames();
// Whether a watch names a known view.
bool isViewName(std::string_view name);
// The hello's "viewOptions".
const optionTable& viewOptions();
// The member of a patchable view's state that holds its rows; "" for views
// that are never patched.
std::string_view rowListOf(std::string_view view);

// The 94 commands in the order the hello lists them.
const std::vector<std::string_view>& commandNames();
bool isCommandName(std::string_view name);
// The hello's "options".
const optionTable& commandOptions();

// A lock password must have at least this many characters (code points).
inline constexpr size_t kMinPasswordLength = 8;
bool isWeakPassword(std::string_view password);

// "пароль блокировки короче 8 знаков"
extern const Error errWeakPassword;
// "узел уже заведён"
extern const Error errAlreadyInitialised;

}  // namespace vox::rerave
