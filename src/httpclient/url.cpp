/*
 * Splits address texts into the parts of a URL and joins them again, leaving the grammar to
 * Boost.URL. ParseURL and ResolveURL both finish in fromView. Resolving goes through text:
 * String() writes the base out, and it is parsed again before the reference is applied.
 */
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include <cctype>

#include "httpclient/httpclient.h"

namespace vox::httpclient {
namespace {

namespace urls = boost::urls;

// Copies each part into its own string, since the view only refers to its source, which in
// ResolveURL is a local.
URL fromView(const urls::url_view& v) {
  URL u;
  u.scheme = std::string(v.scheme());
  for (char& c : u.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  u.hasAuthority = v.has_authority();
  if (v.has_userinfo()) u.userinfo = std::string(v.encoded_userinfo());
  u.host = std::string(v.encoded_host_and_port());
  u.hostname = std::string(v.encoded_host_address());
  if (v.has_port()) u.port = std::string(v.port());
  u.path = std::string(v.encoded_path());
  // The flag keeps "/a?" apart from "/a": both have an empty query, but String() must write the
  // bare "?" back.
  u.hasQuery = v.has_query();
  if (u.hasQuery) u.query = std::string(v.encoded_query());
  u.hasFragment = v.has_fragment();
  if (u.hasFragment) u.fragment = std::string(v.encoded_fragment());
  return u;
}

}  // namespace

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (hasAuthority || !host.empty()) {
    out += "//";
    if (!userinfo.empty()) out += userinfo + "@";
    out += host;
  }
  out += path;
  if (hasQuery) out += "?" + query;
  if (hasFragment) out += "#" + fragment;
  return out;
}

Result<URL> ParseURL(std::string_view text) {
  auto parsed = urls::parse_uri_reference(text);
  if (!parsed) return Errorf("parse %q: %s", text, parsed.error().message());
  return fromView(*parsed);
}

Result<URL> ResolveURL(const URL& base, std::string_view ref) {
  const std::string baseText = base.String();
  // parse_uri insists on a scheme, so a relative base is an error, while the reference may be
  // relative.
  auto b = urls::parse_uri(baseText);
  if (!b) return Errorf("parse %q: %s", baseText, b.error().message());
  auto r = urls::parse_uri_reference(ref);
  if (!r) return Errorf("parse %q: %s", ref, r.error().message());
  urls::url out;
  auto done = urls::resolve(*b, *r, out);
  if (!done) return Errorf("resolve %q against %q: %s", ref, baseText, done.error().message());
  return fromView(out);
}

}  // namespace vox::httpclient
