#ifndef DATAFIX_PLATFORM_WIN32_VIRTUAL_STORE_H_
#define DATAFIX_PLATFORM_WIN32_VIRTUAL_STORE_H_

#include <optional>
#include <string>
#include <vector>

// The path logic behind VirtualStoreDir (platform.h), apart from the system queries that feed
// it, so that its tests need no particular folder layout. Windows only.
namespace datafix::platform {

// Where Windows puts a virtualized application's copies of the files in `program_dir`:
// `local_app_data` + "\VirtualStore" + `program_dir` without its drive. Nothing unless
// `program_dir` is an absolute path on a drive letter ("X:\...") that is one of
// `virtualized_roots` or lies below one, compared component by component with letter case
// ignored. Paths take "\" between components; a trailing one on a root is ignored.
std::optional<std::wstring> VirtualStorePath(const std::wstring& program_dir,
                                             const std::wstring& local_app_data,
                                             const std::vector<std::wstring>& virtualized_roots);

}  // namespace datafix::platform

#endif  // DATAFIX_PLATFORM_WIN32_VIRTUAL_STORE_H_
