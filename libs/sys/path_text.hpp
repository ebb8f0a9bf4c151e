#pragma once
// Paths as text: the folder that holds a path, its last name, a name joined below a folder, and
// the names a path passes through. Nothing here looks at the file system; a path stays the UTF-8
// text the user gave until a system call takes it.
//
// The separators are the system's (`kPathSeparators`: `/`, and on Windows `\` too). On Windows a
// drive designator ("C:") also starts a path: "C:\" is a root and "C:name" is relative to the
// drive's current folder, so neither loses its drive when cut or joined; a share's root
// ("\\server\share", "\\?\UNC\server\share") and the \\?\ and \\.\ forms of a drive or volume
// are roots as "C:\" is (base/windows_names.hpp, `windows_root_length`). Separators that end a
// path ("out/", "out//", Windows "out\") name the same folder as the path without them, so
// they are passed over when a path is cut, unless nothing but a root is left.

#include <string>
#include <string_view>
#include <vector>

#include "sys/operating_system.hpp"

namespace moltravine::sys {

// The folder that holds what `path` names: the text before the last separator, with the
// separator kept where that text is a root ("/" for "/a", "C:\" for "C:\a", and "/" for "/"
// itself); "." for a bare name (Windows: "C:" for "C:name"). "a/b/" gives "a", as "a/b" does.
// "." and ".." are no entries of the text before them: "a/." is cut as "a" is, and a path that
// ends in ".." (or is ".") gives its own ".." ("a/.." gives "a/../..", "." gives ".."), the folder
// above the one the system resolves it to. On Windows a bare drive is that drive's current
// folder, so "C:" and "C:." give "C:..".
std::string parent_directory(std::string_view path);

// `path` without the separators and "." names that end it: the text of the entry it names, its
// last real name ("L/", "L/." and "./L/./" give "L" and "./L"). The system resolves a link
// written with a separator or a "." after it, so what the entry itself is (a link, say) is
// asked of this text. A root is kept ("/." gives "/"), and a path of "." names alone gives ".".
std::string entry_path(std::string_view path);

// The text after the last separator of `path` (Windows: after the drive of "C:name"), trailing
// separators passed over ("out/" gives "out"); empty for a root ("/", "C:\", "\\server\share")
// or a bare drive. "." and ".." are given as they stand.
std::string last_name(std::string_view path);

// `name` below `folder`, joined by the system's own separator unless `folder` is empty, already
// ends with a separator, or (Windows) is a bare drive "C:".
std::string join_path(std::string_view folder, std::string_view name);

// The names `path` passes through, in order, without its separators ("/a//b/" gives "a", "b").
std::vector<std::string_view> path_names(std::string_view path);

}  // namespace moltravine::sys
