// The paths of the C interface as the file system takes them.
//
// Every path a host gives is UTF-8, on every platform. On Windows it becomes
// UTF-16 for the system's wide file functions, so that any name is reached
// whatever the ANSI code page; elsewhere its bytes are the name as given.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

namespace dalvora {

// The path for std::filesystem; false when on Windows the text is not
// UTF-8 (no name can then be made of it).
bool native_path(const std::string &utf8, std::filesystem::path &path);

// A path in UTF-8, as the C interface gives paths back.
std::string utf8_of(const std::filesystem::path &path);

// The folder a path names its file in, in UTF-8 too; empty for a bare name.
std::string parent_folder(const std::string &utf8);

// The file opened for reading in binary, as fopen; null when it cannot be.
std::FILE *open_for_reading(const std::string &utf8);

}  // namespace dalvora
