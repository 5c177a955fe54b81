/*
 * C++ only: path judgements of the update server and the launcher. A path
 * that comes from a peer or from an event decides which file is read or
 * written, so it is judged on the path the file system resolves (symbolic
 * links and ".." components followed), by whole components: "/srv/data2"
 * does not lie in "/srv/data".
 *
 * Pure functions apart from resolve_path, which reads the file system; any
 * thread may call them.
 */
#ifndef SPROUT_PATHS_H
#define SPROUT_PATHS_H

#include <string>
#include <string_view>

namespace sprout {

// True when `path` is `folder` itself or lies below it, compared by whole
// "/"-separated components. Both are absolute, resolved paths.
bool path_within(std::string_view folder, std::string_view path);

// The absolute path with every link and "." or ".." component resolved,
// into *resolved: 0, or the errno of the failure (ENOENT when the path or a
// folder on the way does not exist).
int resolve_path(const std::string& path, std::string* resolved);

// True when a path given as relative to a folder is written as an absolute
// path of either platform: it begins with "/" or "\\", or with a drive
// letter and ":".
bool is_absolute_anywhere(std::string_view path);

// True when a name from a file list may be joined below a folder: it is
// not empty, not absolute on either platform (is_absolute_anywhere), holds
// no backslash and no ".." component.
bool safe_relative_name(std::string_view name);

}  // namespace sprout

#endif
