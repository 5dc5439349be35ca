// The module's names, each written once, and the texts made of them at compile time.
#pragma once

#include <cstddef>

namespace densityplot {

/// A text made at compile time, its terminating null included.
template <std::size_t N> struct Text {
  char chars[N];
};

/// `head` followed by `tail`.
template <std::size_t H, std::size_t T>
constexpr Text<H + T - 1> join(const char (&head)[H], const char (&tail)[T]) {
  Text<H + T - 1> joined{};
  for (std::size_t i = 0; i + 1 < H; ++i) {
    joined.chars[i] = head[i];
  }
  for (std::size_t i = 0; i < T; ++i) {
    joined.chars[H - 1 + i] = tail[i];
  }
  return joined;
}

/// `dotted` with every dot replaced by `separator`.
template <std::size_t N> constexpr Text<N> separated(const char (&dotted)[N], char separator) {
  Text<N> path{};
  for (std::size_t i = 0; i < N; ++i) {
    path.chars[i] = dotted[i] == '.' ? separator : dotted[i];
  }
  return path;
}

/// The part of `dotted` after its last dot.
constexpr const char *last_part(const char *dotted) {
  const char *part = dotted;
  for (const char *c = dotted; *c != '\0'; ++c) {
    if (*c == '.') {
      part = c + 1;
    }
  }
  return part;
}

/// The module's dotted name, as it is imported.
inline constexpr const char kModuleName[] = "lumivex.plot.plots.densityplot";
/// The name of the one function the module defines.
inline constexpr const char kFunctionName[] = "kdeplot";

/// The module's own name, without its package's (PyInit_densityplot carries it too: a symbol
/// cannot be made of a string).
inline constexpr const char *kModuleShortName = last_part(kModuleName);
/// What the qualified names of the module's members begin with.
inline constexpr auto kModulePrefix = join(kModuleName, ".");
/// The function's qualified name, which its traceback entries report.
inline constexpr auto kFunctionPath = join(kModulePrefix.chars, kFunctionName);
/// What the module's load reports in its traceback entries, and raises when it fails silently.
inline constexpr auto kInitName = join("init ", kModuleName);
/// The file that traceback entries name: the dotted name with backslashes, the form the
/// module's tracebacks have always shown.
inline constexpr auto kSourcePath = separated(kModuleName, '\\');

} // namespace densityplot
