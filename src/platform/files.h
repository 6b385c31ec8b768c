// File system operations of the patcher, and the name tests for names that arrive from a
// server or inside a patch. Paths may use "\" or "/" as separators.
#pragma once
#include <cstdint>
#include <string>

namespace kel {

// The path as the file system wants it, resolved as the players' Windows resolves names:
// every "\" becomes "/"; a component that is not valid UTF-8 is Windows-1252 text and is
// converted to UTF-8 (valid UTF-8, such as a folder chosen in the dialog, passes as it
// is); and below the folder set with SetCaseInsensitiveFolder, a component that does not
// exist as written names the existing file or folder whose name matches it ignoring
// letter case. Only a name that matches nothing stays as written, so it is created so.
std::string NativePath(const std::string& path);

// The folder below which names ignore letter case (the game folder, whose files come from
// a Windows installer and whose patches were made on Windows); empty sets none. A folder
// is only read when an exact name is missing, so names that match cost one stat.
void SetCaseInsensitiveFolder(const std::string& folder);

bool FileExists(const std::string& path);       // a regular file (or anything but a folder)
bool DirectoryExists(const std::string& path);
bool DeleteFile(const std::string& path);       // true when the file is gone afterwards because of this call
bool RenameFile(const std::string& from, const std::string& to);  // replaces an existing target
bool ForceDirectories(const std::string& path); // creates missing parents too
int64_t FileSize(const std::string& path);      // -1 when missing

// Sets the permission bits of the file "to" to those of the regular file "from", when there
// is one, so that a file written anew in place of an executable stays executable; false
// when they could not be set.
bool CopyPermissions(const std::string& from, const std::string& to);

// Bytes free to the user on the file system that holds path; -1 when it cannot be determined.
int64_t DiskFree(const std::string& path);
// Tests can inject the free-space figure; cleared with an empty function.
void SetDiskFreeHookForTests(int64_t (*hook)(const std::string& path));

// True when c separates path components ("\" and "/" both do).
inline bool IsPathSeparator(char c) { return c == '\\' || c == '/'; }
// A bare file name: no drive (":"), no separator, no ".." component, not empty.
bool IsBareFileName(const std::string& name);
// A name below a folder: does not begin with a separator, holds no ":" and no ".." component.
bool IsRelativeNameInside(const std::string& name);

// The platform's input/output message for an errno value: "File access denied",
// "Disk full" or "I/O error %d".
std::string IoErrorMessage(int error_number);

// A rename or a new file is on the disk only once its folder is: asks the file system to
// put the folder there (fsync); nothing is reported.
void SyncFolder(const std::string& folder);
// Whether syncs reach the disk (fsync of files and folders). Fuzz targets and benchmarks
// that write thousands of scratch files turn them off; everything else keeps them.
void SetSyncToDiskForTests(bool on);
bool SyncToDisk();

// Writes bytes to path so that a crash or a full disk never leaves it empty or half
// written: a temporary file beside it is written, synced and renamed over it. Throws
// EInOutError with the platform's message; the old file then stays as it was.
void WriteFileAtomically(const std::string& path, const std::string& bytes);

// Reads a whole file; throws "Cannot open file %s".
std::string ReadWholeFile(const std::string& path);

}  // namespace kel
