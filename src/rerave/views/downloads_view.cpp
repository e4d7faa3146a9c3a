/*
 * Wraps the queue's rows in one object, in the order given; an empty queue still yields a
 * "downloads" array.
 */
#include "rerave/views/downloads_view.h"

namespace vox::rerave {

json::Value downloadsState(const std::vector<autodownload::Row>& rows) {
  json::Value list = json::Value::MakeArray();
  for (const autodownload::Row& row : rows) list.Append(row.ToJSON());
  json::Value state = json::Value::MakeObject();
  state.Set("downloads", std::move(list));
  return state;
}

}  // namespace vox::rerave
