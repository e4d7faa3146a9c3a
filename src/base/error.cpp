/*
 * Builds immutable error nodes, reads them through shared handles and searches their causes by
 * identity. Copying an Error shares its node, so a cause kept inside a wrapper is still the same
 * error to Is.
 */
#include "base/error.h"

#include <cstdio>
#include <cstdlib>

namespace vox {

namespace {
// Returned by reference for an empty Error, so these need static lifetime.
const std::string kEmpty;
const std::vector<Error> kNoCauses;
}  // namespace

namespace internal {

void DieOnFailedResult(const Error& err) {
  // The conditional yields a string of its own, whose life the reference extends. An error already
  // moved out by take_error is empty and gets the fallback text.
  const std::string& text = err ? err.text() : std::string("(its error was already taken)");
  std::fprintf(stderr, "vox: value of a failed Result read: %s\n", text.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace internal

ErrorNode::ErrorNode(std::string text, std::vector<Error> causes)
    : text_(std::move(text)), causes_(std::move(causes)) {}

const std::vector<Error>& ErrorNode::causes() const { return causes_; }

Error Error::New(std::string text) {
  return Error(std::make_shared<const ErrorNode>(std::move(text), std::vector<Error>{}));
}

const std::string& Error::text() const { return node_ ? node_->text() : kEmpty; }

const std::vector<Error>& Error::causes() const { return node_ ? node_->causes() : kNoCauses; }

Error ErrorfArgs(std::string_view fmt, std::initializer_list<FormatArg> args) {
  std::vector<const Error*> wrapped;
  std::string text = FormatArgs(fmt, args, &wrapped);
  std::vector<Error> causes;
  causes.reserve(wrapped.size());
  // The pointers refer to the caller's arguments, so the errors are copied before the call ends.
  for (const Error* e : wrapped) causes.push_back(*e);
  return Error(std::make_shared<const ErrorNode>(std::move(text), std::move(causes)));
}

Error Join(std::string text, std::vector<Error> causes) {
  return Error(std::make_shared<const ErrorNode>(std::move(text), std::move(causes)));
}

bool Is(const Error& err, const Error& target) {
  // Success matches only success; an empty error is not found inside a failure.
  if (!err || !target) return !err && !target;
  if (err.SameAs(target)) return true;
  for (const Error& c : err.causes()) {
    if (Is(c, target)) return true;
  }
  return false;
}

}  // namespace vox
