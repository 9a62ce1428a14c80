// Names of the files the program makes: the one rule for "the file exists", and the names
// and folder of backups.
#pragma once

#include <filesystem>
#include <string>

// Whether anything has the name: a file, a directory, a link (even one to nothing).
bool NameTaken(const std::filesystem::path& path);

// The folder for backups that no one named: $XDG_STATE_HOME/romtool/backups, else
// ~/.local/state/romtool/backups; %LOCALAPPDATA%\romtool\backups on Windows. Empty when
// none of these is set.
std::filesystem::path DefaultBackupDirectory();

// Makes `dir`, the folder of the program's own files (the history, backups no one named),
// and each missing folder above it, for the user alone (0700), and checks that `dir` is the
// user's own, not a link and not writable by anyone else (as ssh checks ~/.ssh), and that
// every folder above it is root's or the user's and, where others may write it, sticky: in
// a folder that another user may write or replace, they could put links or files there for
// this user to write through. Empty when `dir` may be used, else what is wrong. Windows:
// makes the folders.
std::string MakeStateFolder(const std::filesystem::path& dir);

// A new backup's name in `directory`, "<product>-backup-<date>-<time>.zfw", with "-<tag>"
// before ".zfw" when `tag` is given, and then "-2", "-3", ... when that name is taken: two
// backups never share a name. Only letters, digits and '-' of `product` and `tag` are kept.
std::filesystem::path NewBackupName(const std::filesystem::path& directory,
                                    const std::string& product, const std::string& tag = "");
