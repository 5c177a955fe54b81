/*
 * sower, the update server: the server state and its operations.
 *
 * One state lives for the whole process. The main thread runs the start,
 * reads the configuration and then takes one bus message at a time, so
 * every handler runs on that thread in the order the bus hands messages
 * out and answers its message exactly once; the bus library's own threads
 * only queue messages. A handler's working memory comes from the pool the
 * loop makes for that message.
 *
 * The repository below `root` is laid out as sprout/filelist.h says;
 * `root/.sproutversion` holds the version text.
 */
#ifndef SOWER_SOWER_H
#define SOWER_SOWER_H

#include <apr_pools.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "switchyard/easy.h"
#include "switchyard/message.h"

namespace sower {

// The bus context name and log tag, the start handshake's service text and
// the event subject served.
inline constexpr const char* kName = "sower";
inline constexpr const char* kServices = "SproutServer:SproutServer";
inline constexpr const char* kSubject = "DATAFILE_MODIFIED";
// Room for the configured root folder after {NAME} expansion.
inline constexpr size_t kRootMax = 2048;
// Longest version text read from ".sproutversion".
inline constexpr size_t kVersionMax = 2047;
// Most package names one apply or roll-back request carries.
inline constexpr int kMaxPackages = 64;
// The package script and its interpreter.
inline constexpr const char* kInterpreter = "pythonw";
inline constexpr const char* kScript = "sproutupdate.py";

struct SowerState {
  MB_EasyContext* bus = nullptr;
  bool stop = false;
  std::string datafolder;  // WARDENDATADIR made absolute
  std::string root;        // the repository root, absolute; empty until read
  std::string version;     // the repository's version text
};

// Reads LOADERCFG's SproutServer.rootFolder (default "../sprout"), makes the
// root and its version file ("1" when empty or new) and fills the state.
// 0, or the status of the failing step after its ERROR line: the
// environment check's, SE_APR_MEMPOOL, the WARDENDATADIR lookup or merge
// status, SE_APR_ENVGET, almanac_Read's, SE_APR_PATHMERGE, SE_APR_FILEOPEN.
int read_configuration(SowerState* state);

// Serves messages until TK_CMP_TERM_NOW or the end of the bus: 0, or
// SE_APR_MEMPOOL when no pool can be made for a message (FATAL "Out of
// memory", the stop flag set).
int main_loop(SowerState* state);
// An active slave: TK_CMP_TERM_NOW is acknowledged and ends the loop,
// everything else is refused. 0.
int failover_loop(SowerState* state);

// Answers the message with the token, format and data; logs nothing.
// switchyard::reply's status (MB_ReplyAndRelease's).
int answer(SowerState* state, MB_Message* message, int32_t token, int32_t format, const void* data = nullptr,
           size_t size = 0);

// The repository file that a TK_SPROUT_GETFILE request names, `path`
// below `root_folder`: true with its bytes in *content when the path,
// written without a "../" or "..\\" step and not absolute on either
// platform, resolves (links followed) to a regular file inside the
// resolved root; false otherwise, after a DEBUG line that says why.
// Working memory from `pool`. Any thread.
bool read_repository_file(const std::string& root_folder, const std::string& path, apr_pool_t* pool,
                          std::string* content);

// The request handlers; each answers its message.
void handlemsg_listfiles(SowerState* state, MB_Message* message, apr_pool_t* pool);
void handlemsg_getfile(SowerState* state, MB_Message* message, apr_pool_t* pool);
void handlemsg_listpkgs(SowerState* state, MB_Message* message, apr_pool_t* pool);
void handlemsg_applyupdate(SowerState* state, MB_Message* message, apr_pool_t* pool);
void handlemsg_event(SowerState* state, MB_Message* message, apr_pool_t* pool);

// Runs "pythonw sproutupdate.py --data <data folder> --sprout <root>
// <arguments...>" and waits for it. With `output` its standard output is
// collected there (and also written to this process's standard output when
// the exit code is not 0 and the text begins with "<"); without, the script
// writes to this process's standard output. 0 when the script ran, its exit
// code in *exit_code (128 + the signal for a script ended by a signal);
// otherwise the APR status of the failing step after its ERROR line.
int execute_sproutupdate(const SowerState& state, apr_pool_t* pool, const std::vector<std::string>& arguments,
                         int* exit_code, std::string* output);

// Copies the data file `name` of this node (`node`) over the repository's
// copy data/<node>/<path below the data folder> when the repository holds
// one. Every outcome is logged; nothing is returned.
void update_sproutfile(const SowerState& state, const std::string& node, const std::string& name, apr_pool_t* pool);

}  // namespace sower

#endif
