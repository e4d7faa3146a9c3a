// "search.messages": one answer per run, and runs of one surface that a
// newer query of that surface cancels (the runs live in connState).
#pragma once

#include "rerave/commands/command_table.h"
#include "rerave/commands/engine_calls.h"

namespace vox::rerave {

struct searchRun;

// The reply of a search: "hits" in the node's order with each hit's
// highlighted stretches as [start, length] pairs, "total", "truncated" and
// "perChat".
json::Value searchValue(const SearchResult& r);

// Answers the run unless something answered it first: the result, or
// "internal" with the failure (the supersede text when a newer query of the
// surface cancelled it).
void answerSearch(connState& conn, searchRun& run, int64_t tag, const Result<SearchResult>& r);

void searchMessages(const commandCall& c);

}  // namespace vox::rerave
