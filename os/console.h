// The process's standard streams as files: which file stands behind one,
// raw writes to standard error that bypass the C library's buffers, and
// the lock that keeps a thread's lines on a stream together.
// The text formatting above them lives in common/console.
#pragma once
#include <cstddef>
#include <cstdio>

namespace os {

enum class std_stream { out, err };

// The identity of the file behind a standard stream: its device and inode
// numbers (as the systemd journal names its stream in JOURNAL_STREAM).
// Returns 0, or a negative error code when the stream is closed or the
// system has no such numbers. Any thread.
int stream_file_id(std_stream which, unsigned long long *device, unsigned long long *inode);

// Writes all n bytes to standard error as they are, retrying interrupted
// writes. Returns 0, or the negative error code of the write that failed.
// Any thread.
int write_stderr(const void *data, size_t n);

// Holds the C library stream for the calling thread alone until
// unlock_stream, so that several writes leave together. Any thread.
void lock_stream(FILE *f);
void unlock_stream(FILE *f);

} // namespace os
