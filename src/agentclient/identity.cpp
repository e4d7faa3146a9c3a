/*
 * Keeps the client's signing key and the details stored with it in a JSON file. loadIdentity reads
 * that file or, when there is none, makes a key that exists only in memory until a save. Both save
 * methods serialise through text(), write a temporary file beside the target and rename it into
 * place, so a reader finds either the old file or the whole new one.
 */
#include "agentclient/identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/encoding.h"
#include "base/format.h"
#include "base/json.h"

namespace vox::agentclient {

namespace fs = std::filesystem;

std::string clientIdentity::publicSPKI() const {
  return Base64StdEncode(signing.Public().SPKI());
}

std::string clientIdentity::text() const {
  json::Value v = json::Value::MakeObject();
  v.Set("key", key);
  if (!id.empty()) v.Set("id", id);
  if (!nodeKey.empty()) v.Set("nodeKey", nodeKey);
  if (!device.empty()) v.Set("device", device);
  return json::MarshalIndent(v).value_or("{}");
}

namespace {

Error errnoError(std::string_view what, const std::string& path) {
  return Errorf("%s %s: %s", what, path, std::strerror(errno));
}

// Writes the whole text to a new file of mode 0600.
Error writeFile(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return errnoError("open", path);
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Built before close(), which may overwrite errno.
      Error e = errnoError("write", path);
      ::close(fd);
      return e;
    }
    // A write may be short: of 300 bytes, 200 may go out first and the remaining 100 on the next
    // round.
    off += static_cast<size_t>(n);
  }
  // Some filesystems report a failed write only at close, so the rename must not go ahead after an
  // error here.
  if (::close(fd) != 0) return errnoError("close", path);
  return {};
}

Error saveThrough(const std::string& path, const std::string& tmp, const std::string& text,
                  bool removeOnFailure) {
  if (Error e = makeDirs(fs::path(path).parent_path().string())) return e;
  if (Error e = writeFile(tmp, text)) return e;
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error e = errnoError("rename", tmp);
    // save() uses a name with the process id and removes it on failure; saveTerminal() leaves its
    // fixed name, which its next run truncates.
    if (removeOnFailure) ::unlink(tmp.c_str());
    return e;
  }
  return {};
}

}  // namespace

Error makeDirs(const std::string& dir) {
  if (dir.empty()) return {};
  std::string prefix;
  size_t pos = 0;
  // Creates each parent in turn: "/a/b" gives "/a", then "/a/b".
  while (pos != std::string::npos) {
    size_t next = dir.find('/', pos + 1);
    prefix = dir.substr(0, next);
    pos = next;
    if (prefix.empty() || prefix == "/") continue;
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
      return Errorf("mkdir %s: %s", prefix, std::strerror(errno));
    }
  }
  struct stat st {};
  // EEXIST is also what mkdir gives for a plain file, so the final path is checked to be a
  // directory.
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Errorf("mkdir %s: not a directory", dir);
  }
  return {};
}

Error clientIdentity::save(const std::string& path) const {
  return saveThrough(path, Sprintf("%s.tmp.%d", path, static_cast<int64_t>(::getpid())), text(),
                     true);
}

Error clientIdentity::saveTerminal(const std::string& path) const {
  return saveThrough(path, path + ".tmp", text(), false);
}

Error clientIdentity::saveIfChanged(const std::string& path, std::string_view idAtLoad,
                                    std::string_view nodeKeyAtLoad) {
  // Compares only id and nodeKey; a change to device alone is not saved here. An identity not yet
  // stored is saved regardless.
  if (stored && id == idAtLoad && nodeKey == nodeKeyAtLoad) return {};
  if (Error e = save(path)) return e;
  stored = true;
  return {};
}

Result<clientIdentity> loadIdentity(const std::string& path, const messages& m) {
  clientIdentity ci;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::error_code ec;
    // A new key is made only when the file is known to be absent. If it exists or cannot be looked
    // up, that is an error, so an unreadable identity is not replaced by a fresh one.
    if (fs::exists(path, ec) || ec) {
      return Errorf(m.keysNotRead, Errorf("open %s: %s", path, std::strerror(errno)));
    }
    VOX_ASSIGN_OR_RETURN(ci.signing, crypto::PrivateKey::Generate());
    // stored is not set on this path, which is how saveIfChanged can tell that the key has yet to
    // be written.
    ci.key = Base64StdEncode(ci.signing.PKCS8());
    return ci;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Errorf(m.keysNotRead, Errorf("read %s", path));
  auto v = json::Parse(ss.str());
  if (!v.ok()) return Errorf(m.keysDoNotParse, v.error());
  if (!v->IsObject()) return Errorf(m.keysDoNotParse, Error::New("not an object"));
  json::RecordReader r(*v);
  r.String("key", &ci.key).String("id", &ci.id).String("nodeKey", &ci.nodeKey)
      .String("device", &ci.device);
  if (r.error()) return Errorf(m.keysDoNotParse, r.error());
  auto der = Base64StdDecode(ci.key);
  if (!der.ok()) return Errorf(m.keyDoesNotParse, der.error());
  auto key = crypto::PrivateKey::FromPKCS8(*der);
  if (!key.ok()) {
    if (Is(key.error(), crypto::ErrNotECDSAPrivateKey) || Is(key.error(), crypto::ErrNotP256)) {
      return Error::New(std::string(m.keyNotECDSA));
    }
    return Errorf(m.keyNotPKCS8, key.error());
  }
  ci.signing = std::move(*key);
  ci.stored = true;
  return ci;
}

}  // namespace vox::agentclient
