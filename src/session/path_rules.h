// Path rules shared by registration, serving and trust: containment in the
// home folder, equal-or-under, hidden components and symlink resolution.
//
// Paths are absolute, "/"-separated and cleaned before they are compared.
// Letter case is ignored when the home folder's volume is case-insensitive;
// that is probed once per process, on first use (see caseFolding()).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "util/error.h"

namespace pageloom::session {

// The text of the distinguished error that containment refusals wrap; such
// errors also carry ErrorKind::OutsideHome.
inline constexpr std::string_view kOutsideHome = "path is outside home directory";
util::Error errOutsideHome();

// Symlinks resolved and cleaned; the input cleaned when resolution fails.
std::string normalizeHome(const std::string& path);

// Whether names in `dir` compare case-insensitively: creates a
// ".pageloom-CaseProbe-*" file there (removed on every way out) and looks it
// up under its case-swapped name.
util::Result<bool> probeCaseInsensitiveDir(const std::string& dir);

// The process-wide case-folding flag: probed once on $HOME; true when the
// probe cannot run or fails.
bool caseFolding();
// Tests only: force the flag (nullopt returns to the probed value).
void setCaseFoldingForTesting(std::optional<bool> value);

// When `path` lies strictly inside `root`: the path re-spelled as root's
// prefix plus the rest as written, and true. Neither argument is cleaned.
std::pair<std::string, bool> ContainWithinHome(const std::string& root, const std::string& path);

// a is b or lies under b (both cleaned; lower-cased when folding).
bool EqualOrUnder(const std::string& a, const std::string& b);

// Two single names are equal (ignoring case when folding).
bool SamePathComponent(std::string_view a, std::string_view b);

// `target` taken relative to `base` has a component starting with "."; a
// target outside base or equal to it counts as hidden.
bool HasHiddenComponent(const std::string& base, const std::string& target);

// `path` with symlinks resolved, which must lie strictly inside `home`
// (re-spelled with home's prefix).
util::Result<std::string> resolveAndValidate(const std::string& path, const std::string& home);

// The lexical relative path from `base` to `target` (both absolute).
std::string relativePath(const std::string& base, const std::string& target);

}  // namespace pageloom::session
