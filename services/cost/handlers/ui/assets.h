// The dashboard's files, built into the binary: the page, its script and style sheet, and
// Chart.js as Debian ships it. Nothing is read from disk when the service runs.
#pragma once

#include <span>
#include <string_view>

namespace ui {

struct Asset {
  std::string_view name;          // the file's name under /ui/, e.g. "app.js"
  std::string_view content_type;  // the Content-Type it is served with
  std::string_view body;          // the file's bytes as they were at build time
};

// Every embedded file, the page ("index.html") first.
std::span<const Asset> Assets();

// The file served as /ui/`name`: "" is the page itself; absent when there is none.
const Asset* FindAsset(std::string_view name);

}  // namespace ui
