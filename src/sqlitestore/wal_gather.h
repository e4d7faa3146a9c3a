// A VFS over the platform's own that writes a transaction's log pages with
// one system call instead of two per page.
//
// SQLite writes each page of a commit to the write-ahead log as two writes,
// the 24-byte frame header and the page itself. On the receiving path, one
// small transaction per envelope, that was over twenty write calls per
// envelope, and on this platform a system call costs more than copying a
// page. Here the log file of a connection keeps the frames SQLite writes
// one after another in a buffer and writes them out as one write when the
// commit frame (the frame whose header carries the database size) is
// complete, within that same write call: a failed write fails the commit,
// and the commit is published (the log index updated) only after its
// frames are in the file, as before. What stays durable is unchanged: the
// log is synced where SQLite syncs it (every operation other than an
// appending write, a sync among them, writes the buffer out first).
//
// Frames of a transaction that never commits may wait in the buffer; they
// are dropped when the connection gives up the log's write lock (a rolled
// back transaction), so that they never land on frames another connection
// wrote since. Once the commit frame is written, every further write of the
// transaction (padding, rewritten checksums) goes straight to the file.
// Where the log cannot be tied to its connection's database file, or the
// connection holds its locks for good (exclusive locking mode), writes go
// straight to the file as they would without this VFS.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/error.h"

namespace vox::sqlitestore {

// The most a log file holds back before writing it out: a larger
// transaction is written in pieces of about this size. SQLite's unix VFS
// takes less than 128 KiB per write (it masks larger lengths).
inline constexpr size_t kWalGatherBytes = 120 << 10;

// The name of the gathering VFS over the process's default VFS, registered
// (not as the default) at the first call.
const char* WalGatherVfs();

// Registers a gathering VFS named name over the registered VFS baseName;
// tests put it over a VFS that counts or fails writes. name and baseName
// must live for the process.
Error RegisterWalGatherVfs(const char* name, const char* baseName);

}  // namespace vox::sqlitestore
