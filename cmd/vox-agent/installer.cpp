/*
 * Installs the node in one of two ways. publishedInstall downloads a script, checks it against a
 * configured SHA-256 and runs it through the caller's shell function, while installerHint words
 * the same steps as a command for a person. agentInstaller instead packages installAgentService as
 * a step to run later, which writes a service file, reloads the services and starts the node.
 * Address and digest are looked up through setting on each call, so the environment can override
 * the built-in values.
 */
#include "installer.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "base/atomic_file.h"
#include "base/context.h"
#include "base/encoding.h"
#include "base/format.h"
#include "base/shared_values.h"
#include "crypto/crypto.h"
#include "httpclient/httpclient.h"

namespace vox::agent {

namespace {

constexpr auto kFetchLimit = std::chrono::seconds(60);
// 16 MiB, or 16 * 1,048,576 = 16,777,216 bytes; fetchChecked refuses a body cut off at the limit.
constexpr int64_t kMaxScript = 16 << 20;

std::string setting(std::string_view env, std::string_view builtIn) {
  const char* v = std::getenv(std::string(env).c_str());
  // A variable set to the empty string counts as unset, so it cannot blank out the built-in value.
  if (v != nullptr && *v != '\0') return v;
  return std::string(builtIn);
}

// Quoted for a POSIX shell: nothing inside single quotes is special.
std::string shellWord(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // Closes the quotes, adds an escaped quote and opens them again: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

bool isHexDigest(std::string_view d) {
  // SHA-256 is 32 bytes, two hex digits each.
  if (d.size() != 64) return false;
  for (char c : d) {
    // Without the cast a negative char would be undefined behaviour in isxdigit.
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The script, checked against the digest before anyone may run it.
Result<std::string> fetchChecked() {
  const std::string url = installerURL();
  // Lowercased so that a digest configured in capitals still matches in the plain string
  // comparison below.
  const std::string want = lower(installerDigest());
  if (want.empty()) {
    return Errorf("no installer digest is configured (set %s to the SHA-256 of %s)",
                  kAgentInstallerSHA256Env, url);
  }
  if (!isHexDigest(want)) return Errorf("installer digest %q is not a SHA-256 in hex", want);
  auto parsed = httpclient::ParseURL(url);
  if (!parsed.ok()) return Errorf("installer address %s: %w", url, parsed.error());
  if (parsed->scheme != "https") return Errorf("installer address %s is not https", url);
  httpclient::Options o;
  o.timeout = kFetchLimit;
  o.maxBody = kMaxScript;
  auto resp = httpclient::Get(Context::Background(), url, o);
  if (!resp.ok()) return Errorf("fetch %s: %w", url, resp.error());
  if (resp->status != 200) return Errorf("fetch %s: status %d", url, resp->status);
  if (resp->bodyError) return Errorf("fetch %s: %w", url, resp->bodyError);
  // Tested before hashing, so an oversized script is reported as such and not as a digest
  // mismatch.
  if (resp->truncated) return Errorf("fetch %s: larger than %d bytes", url, kMaxScript);
  const std::string got = crypto::SHA256Hex(resp->body);
  if (got != want) {
    return Errorf("%s has SHA-256 %s, not the configured %s; not run", url, got, want);
  }
  return std::move(resp->body);
}

}  // namespace

std::string installerURL() { return setting(kAgentInstallerURLEnv, kAgentInstallerURL); }
std::string installerDigest() {
  return setting(kAgentInstallerSHA256Env, kAgentInstallerSHA256);
}

std::string installerHint() {
  const std::string url = installerURL(), digest = lower(installerDigest());
  // Without a well-formed digest there is nothing for sha256sum to check, so the hint falls back
  // to plain advice instead of a command.
  if (!isHexDigest(digest)) {
    return Sprintf("fetch %s, check it and run it with sh", url);
  }
  // sha256sum -c reads lines of digest, two spaces and file name. The && chain stops at the first
  // failure, so sh runs only after the check has passed.
  return Sprintf("curl -fsSLo install.sh %s && echo %s | sha256sum -c && sh install.sh",
                 shellWord(url), shellWord(digest + "  install.sh"));
}

Error publishedInstall(const shellFn& sh) {
  auto script = fetchChecked();
  if (!script.ok()) return Errorf("installer failed: %w (%s)", script.error(), "");
  // A private directory of our own, so nobody swaps the checked bytes.
  std::string tmpl = (std::filesystem::temp_directory_path() / "vox-install-XXXXXX").string();
  // mkdtemp replaces the X's in place, so from here on tmpl holds the real directory name.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return Errorf("installer failed: %w (%s)", PathError("mkdtemp", tmpl, errno), "");
  }
  const std::string path = tmpl + "/install.sh";
  Error err = WriteFileAtomic(path, *script, 0600);
  shellRun r;
  if (!err) {
    // The script is passed to sh as an argument, so mode 0600 without an execute bit is enough.
    r = sh("sh", {path});
    err = r.err;
  }
  std::error_code ec;
  // Runs whether or not the script succeeded; the error_code overload keeps a failed cleanup from
  // throwing or hiding err.
  std::filesystem::remove_all(tmpl, ec);
  if (err) return Errorf("installer failed: %w (%s)", err, r.output);
  return {};
}

Error installAgentService(const std::string& os, const std::string& userHome,
                          const agentPlan& plan, const std::string& nodePath, const shellFn& sh,
                          const serviceNames& names) {
  VOX_ASSIGN_OR_RETURN(std::string path, agentServicePath(os, userHome, names));
  struct stat st {};
  // Must come before the write, after which the path would exist either way. lstat also counts a
  // symlink whose target is missing.
  const bool hadFile = ::lstat(path.c_str(), &st) == 0;
  auto file = writeAgentService(os, userHome, names, nodePath, plan.Port, plan.Data);
  if (!file.ok()) return file.error();
  std::fprintf(stderr, "[vox-agent] node service of agent %s: %s, facade %s\n",
               plan.Name.c_str(), file->c_str(), plan.Facade.c_str());
  Error err = reloadServices(sh);
  if (!err) err = startNodeService(sh, names);
  // Only a file that was absent before this call is removed; an existing service stays in place.
  // Trouble during the cleanup is logged or dropped, so the caller still gets the first error.
  if (err && !hadFile) {
    // A failed "up" leaves no service behind that nobody started.
    std::error_code ec;
    std::filesystem::remove(*file, ec);
    if (ec) {
      std::fprintf(stderr, "[vox-agent] %s not removed: %s\n", file->c_str(),
                   ec.message().c_str());
    } else {
      std::fprintf(stderr, "[vox-agent] removed %s again\n", file->c_str());
    }
    (void)reloadServices(sh);
  }
  return err;
}

installStep agentInstaller(const agentPlan& plan, shellFn sh, serviceNames names) {
  // Plan, shell function and names are captured by value, so the step can outlive this call. The
  // paths are looked up when the step runs, and a failed lookup returns before anything is
  // written.
  return [plan, sh = std::move(sh), names = std::move(names)]() -> Error {
    auto self = selfPath();
    if (!self.ok()) return self.error();
    auto node = dozazBeside(*self);
    if (!node.ok()) return node.error();
    auto home = userHomeDir();
    if (!home.ok()) return home.error();
    return installAgentService(kOS, *home, plan, *node, sh, names);
  };
}

}  // namespace vox::agent
