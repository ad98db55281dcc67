// Files named by a path, asked about without opening them: what is there,
// whether this process may read it, and where the path leads.
#pragma once
#include <cstddef>
#include <string>

namespace os {

enum class path_kind { regular, directory, character_device, socket, other };

// What path names; links are followed unless follow_links is false (then a
// link is other). Returns 0 with *kind set, or a negative error code
// (-ENOENT: nothing is there). Any thread.
int kind_of(const char *path, bool follow_links, path_kind *kind);

// 0 when this process may read the file at path, else a negative error
// code that says why not. Any thread.
int can_read(const char *path);

// The path with every link resolved and made absolute; empty when it
// cannot be resolved (nothing there, no permission). Any thread.
std::string real_path(const char *path);

// Removes the file at path (no directory). 0 or a negative error code.
// Any thread.
int remove_file(const char *path);

// Reads the first bytes of the file at path, a link not followed: the
// count read, or a negative error code (-ENOENT: no such file). Any thread.
std::ptrdiff_t read_head(const char *path, char *buffer, std::size_t size);

// Writes data into a new file at temporary (never one that exists,
// readable by all, writable by the owner) and links it to path, so that
// path appears whole or not at all; temporary is removed either way. 0,
// or a negative error code (-EEXIST: path exists). Main thread.
int publish_file(const char *temporary, const char *path, const void *data,
                 std::size_t size);

} // namespace os
