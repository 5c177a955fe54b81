/*
 * The node configuration loader.cfg and the bundle files. Every key is read
 * through almanac's dotted paths with the defaults of the hypervisor and
 * converted by the one rule of every component (cfgeasy: booleans true
 * only for "true" in any case, numbers decimal, enumerations by name in
 * any case). A missing required key names itself in an ERROR line and
 * gives SE_CFGKEY; a broken bundle is logged and skipped, so it only loses
 * its own component. The process table receives the lookout and chronicler
 * bundles in front, every other bundle at the end, in listing order.
 */
#include "config.h"

#include <apr_file_info.h>
#include <apr_fnmatch.h>
#include <apr_network_io.h>
#include <apr_strings.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "almanac/cfgeasy.h"
#include "kitbag/cxx/apr.h"
#include "kitbag/cxx/lock.h"
#include "kitbag/sys_err.h"
#include "kitbag/sys_log.h"
#include "kitbag/sys_mem.h"
#include "kitbag/sys_util.h"
#include "peers.h"

namespace {

// Releases the configuration tree on every way out of the scope that read it. The texts returned
// by cfggetkeyvalue and cfggetkeyvalues belong to that tree, so none of them may be used once the
// guard is gone.
struct TreeGuard {
  almanac_config* tree;
  ~TreeGuard() { almanac_Release(tree); }
};

// Frees the array from cfggetkeyvalues but not its texts, which are the tree's. In read_bundle it
// is declared after the TreeGuard, so reverse destruction frees the arrays before the tree is
// released.
struct ArrayGuard {
  const char** array = nullptr;
  ~ArrayGuard() { sys_free(array); }
};

// Values by the one rule of every component (almanac's cfgeasy): the key's
// value converted, or the fallback when the key has none.
int32_t number_or(almanac_config* config, const char* key, int32_t fallback) {
  // A key that is missing or has no value arrives here as a null text, for which the conversion
  // gives the fallback.
  return static_cast<int32_t>(cfgeasy_ToNumber(cfggetkeyvalue(config, key), fallback));
}

// The fallback covers only a key without a value. A value that is present but not "true" gives
// false even when the fallback is true, so Multicast.BindAll set to "yes" turns the default off.
bool bool_or(almanac_config* config, const char* key, bool fallback) {
  const char* value = cfggetkeyvalue(config, key);
  return value ? cfgeasy_IsTrue(value) != 0 : fallback;
}

// Only the names and their count are handed over, so a result comes from a name's position in the
// list. The order of names must therefore match the numbering of the INITSTATE_ or POLICY_
// constants it stands for.
int32_t enum_or(const char* value, const std::vector<const char*>& names, int32_t fallback) {
  return cfgeasy_ToEnum(value, names.data(), static_cast<int>(names.size()), fallback);
}

std::string datadir_or_default(const char* datadir) { return datadir ? datadir : WARDEN_DEFAULT_DATADIR; }

// Adds each child group of Nodes that has a Hypervisor group with IP and Port to the peer list. A
// group lacking one of them is logged and passed over, and the walk goes on with the next.
// state->curnodeid must be set before, because it decides which group is this node itself.
void read_peers(WardenState* state, almanac_group* nodes) {
  for (almanac_group* node = almanac_GetFirstChildGroup(nodes); node; node = almanac_GetNextGroup(node)) {
    const char* name = almanac_GetGroupName(node);
    if (!name) continue;
    // The comparison ignores case, so node "Store1" skips the group "store1". A slave compares as
    // "store1_slave" and therefore keeps "store1", its master, as a peer.
    if (state->curnodeid && apr_strnatcasecmp(name, state->curnodeid) == 0) continue;
    almanac_group* hypervisor = almanac_GetGroupByName(node, "Hypervisor");
    if (!hypervisor) {
      sys_log_warn("Configuration error, group 'Hypervisor' not found");
      continue;
    }
    const char* ip = almanac_GetKeyValueByName(hypervisor, "IP");
    if (!ip) {
      sys_log_warn("Configuration error, tag '%s' not defined in group '%s', skipping group", "IP", name);
      continue;
    }
    const char* port = almanac_GetKeyValueByName(hypervisor, "Port");
    if (!port) {
      sys_log_warn("Configuration error, tag '%s' not defined in group '%s', skipping group", "Port", name);
      continue;
    }
    // The lock is taken anew for each node and held until the end of the iteration, so the entry
    // is both added and marked known before another thread can see the list.
    kitbag::AprLockGuard guard(state->peerlock);
    WardenPeer* peer =
        addWarden(state->pool, &state->peers, name, ip, static_cast<uint16_t>(cfgeasy_ToNumber(port, 0)));
    peer->known = 1;
  }
}

// Takes the address and port from the --tcp text.
int address_from_tcp(WardenState* state) {
  // The parsed address lives in this subpool and is released with it on return, so it must be
  // handed to warden_set_text before then.
  kitbag::PoolPtr pool = kitbag::make_subpool(state->pool);
  if (!pool) return SE_APR_MEMPOOL;
  char* address = nullptr;
  char* scope = nullptr;
  apr_port_t port = 0;
  if (apr_parse_addr_port(&address, &scope, &port, state->tcp, pool.get()) != APR_SUCCESS || !address) {
    return SE_BADPARAM;
  }
  const int rc = warden_set_text(&state->address, address);
  // Port 0 means that the text named none. The port already in the state then stays, since
  // Identification.Port is not read when --tcp is given.
  if (port != 0) state->port = port;
  return rc;
}

// One bundle file read into entries; *created_failed tells that the file
// was read and an entry could not be created, *policy is the bundle's
// on-load-failure policy then.
int read_bundle(WardenState* state, const char* directory, const char* file, ProcessEntry** list,
                bool* creation_failed, int32_t* policy) {
  *creation_failed = false;
  // The two parts are joined without a separator, so directory has to end in "/".
  const std::string location = std::string(directory ? directory : "") + (file ? file : "");
  int status = 0;
  TreeGuard tree{almanac_Read(location.c_str(), &status)};
  if (!tree.tree) {
    sys_log_error("Failed to load configuration file (%s) (%d)", location.c_str(), status);
    return status;
  }
  almanac_config* config = tree.tree;
  const char* required[] = {"Identification.ComponentName", "Process.ExecutableModule"};
  const char* values[2] = {nullptr, nullptr};
  for (int i = 0; i < 2; ++i) {
    // cfggetkeyvalue returns null both for a missing key and for one without a value. Looking the
    // key up first lets the log tell the two apart, though both give SE_CFGKEY.
    if (!cfgeasy_GetKey(config, required[i])) {
      sys_log_error("[%s] key not found", required[i]);
      return SE_CFGKEY;
    }
    values[i] = cfggetkeyvalue(config, required[i]);
    if (!values[i]) {
      sys_log_error("[%s] key undefined value", required[i]);
      return SE_CFGKEY;
    }
  }
  const char* component = values[0];
  const char* module = values[1];

  int32_t nenvs = 0;
  ArrayGuard envs{cfggetkeyvalues(config, "Process.Enviroment", &nenvs)};
  const int32_t initialstate =
      enum_or(cfggetkeyvalue(config, "Process.InitialState"),
              {"disabled", "manual", "automatic", "master", "slave", "always", "ondemand"}, INITSTATE_AUTOMATIC);
  const int32_t onabnormal =
      enum_or(cfggetkeyvalue(config, "Process.OnAbnormalTermination"), {"ignore", "abort", "restart"}, POLICY_IGNORE);
  // Only two names are accepted here. "restart", valid for OnAbnormalTermination, is unknown to
  // this key and falls back to ignore.
  const int32_t onloadfailure =
      enum_or(cfggetkeyvalue(config, "Process.OnLoadFailure"), {"ignore", "abort"}, POLICY_IGNORE);
  int32_t nargs = 0;
  ArrayGuard args{cfggetkeyvalues(config, "Process.Arguments", &nargs)};
  // The policy is handed out right after this, before the first creation, so the caller has it
  // whenever *creation_failed is set. Errors further up leave the caller's preset in place.
  const int32_t instances = number_or(config, "Process.Instances", 0);
  *policy = onloadfailure;

  std::vector<std::pair<std::string, int32_t>> names;
  // Instances of 3 gives the names _03, _02, _01 with the numbers 3, 2, 1. Zero, a negative number
  // or no key gives one entry with the bare component name and instance number 0.
  if (instances > 0) {
    for (int32_t n = instances; n >= 1; --n) {
      // Sixteen bytes hold the underscore, the ten digits of the largest int32_t and the
      // terminator. Numbers above 99 simply grow past the two padded digits.
      char suffix[16];
      std::snprintf(suffix, sizeof(suffix), "_%02d", static_cast<int>(n));
      names.emplace_back(std::string(component) + suffix, n);
    }
  } else {
    names.emplace_back(component, 0);
  }
  for (const auto& [name, instance] : names) {
    int created = 0;
    ProcessEntry* entry =
        allocprocess(state, module, args.array, nargs, name.c_str(), location.c_str(), initialstate, onabnormal,
                     onloadfailure, envs.array, nenvs, instance, &created);
    // Stops at the first failure and leaves the entries made so far in *list. The caller has to
    // release them or use them.
    if (!entry) {
      *creation_failed = true;
      return created;
    }
    ll_insert(list, nullptr, entry);
  }
  return 0;
}

// Each entry is cut out before it is released, so the list head has moved on and never points at a
// released entry.
void release_list(ProcessEntry** list) {
  while (*list) {
    ProcessEntry* entry = *list;
    ll_cut(list, entry);
    releaseprocess(&entry);
  }
}

}  // namespace

const char* cfggetkeyvalue(almanac_config* config, const char* key) {
  almanac_key* found = cfgeasy_GetKey(config, key);
  if (!found) return nullptr;
  // Asking for zero values into no array only counts them. An overridden key skips the count and
  // is taken to have a value.
  if (!almanac_IsKeyOverridden(found) && almanac_GetKeyValues(found, 0, nullptr) <= 0) return nullptr;
  const char* value = almanac_GetKeyValue(found);
  return value ? value : "";
}

const char** cfggetkeyvalues(almanac_config* config, const char* key, int32_t* count) {
  if (count) *count = 0;
  almanac_key* found = cfgeasy_GetKey(config, key);
  if (!found) return nullptr;
  // An override counts as a single value, whatever number of values the file gives the key.
  int total = almanac_IsKeyOverridden(found) ? 1 : almanac_GetKeyValues(found, 0, nullptr);
  if (total <= 0) return nullptr;
  // The extra slot stays zero from the allocation and ends the array. When memory runs out the
  // result is null with count 0, just as for a missing key.
  auto** array = static_cast<const char**>(sys_calloc(sizeof(char*) * static_cast<size_t>(total + 1)));
  if (!array) return nullptr;
  total = almanac_GetKeyValues(found, total, array);
  for (int i = 0; i < total; ++i) {
    // Unfetchable values become empty texts, because a null inside the array would end it early
    // for readers that stop at the null slot.
    if (!array[i]) array[i] = "";
  }
  if (count) *count = total;
  return array;
}

// The result ends in "/", and load_component_bundles adds another one before each folder name.
// Locations therefore read like "data/./bundles//alpha/loader.cfg", and the tests compare that
// exact text.
char* warden_bundles_path(const char* datadir) {
  const std::string path = datadir_or_default(datadir) + "/" + "./bundles/";
  return sys_strdup(path.c_str(), nullptr, __FILE__, __LINE__);
}

char* warden_loadercfg_path(const char* datadir) {
  const std::string path = datadir_or_default(datadir) + "/" + "./bundles/" + "/" + "loader.cfg";
  return sys_strdup(path.c_str(), nullptr, __FILE__, __LINE__);
}

// Fills the state step by step, so a failure leaves the values set before it in place. The node
// ids come first because read_peers compares against them, and the plug-in comes last, its status
// becoming the result.
int load_hypervisor_conf(WardenState* state) {
  char* path = warden_loadercfg_path(state->datadir);
  if (!path) return SE_MEMORY;
  int status = 0;
  TreeGuard tree{almanac_Read(path, &status)};
  if (!tree.tree) {
    sys_log_warn("Failed to load configuration file (%s) (%d)", path, status);
    sys_free(path);
    return status;
  }
  sys_free(path);
  almanac_config* config = tree.tree;

  const char* nodeid = cfggetkeyvalue(config, "Identification.NodeId");
  if (!nodeid) {
    sys_log_error("Configuration error, '%s' not defined", "Identification.NodeId");
    return SE_CFGKEY;
  }
  if (warden_set_text(&state->nodeid, nodeid) != 0) return SE_MEMORY;
  const std::string current = std::string(nodeid) + (state->slave ? "_slave" : "");
  if (warden_set_text(&state->curnodeid, current.c_str()) != 0) return SE_MEMORY;

  state->pool_initial = number_or(config, "Threadpool.InitialThreadCount", 20);
  state->pool_max = number_or(config, "Threadpool.MaxThreadCount", 120);
  state->pool_idle = number_or(config, "Threadpool.IdleThreadCount", 40);
  state->checkdup = bool_or(config, "Identification.CheckDupNodes", false) ? 1 : 0;
  state->ondup = bool_or(config, "Identification.OnDupSetSlave", false) ? 1 : 0;
  const char* group = cfggetkeyvalue(config, "Multicast.Group");
  if (warden_set_text(&state->mcgroup, group ? group : "225.0.0.1") != 0) return SE_MEMORY;
  state->services_tcp = bool_or(config, "Services.tcp", false) ? 1 : 0;
  state->mcport = static_cast<uint16_t>(number_or(config, "Multicast.Port", 7777));
  state->announcefreq = static_cast<uint16_t>(number_or(config, "Multicast.Frequency", 10));
  state->hbfreq = static_cast<uint16_t>(number_or(config, "Multicast.HBFrequency", 5));
  state->bindall = bool_or(config, "Multicast.BindAll", true) ? 1 : 0;

  // With --tcp the configured IP and Port are not looked at. An address already in the state also
  // stays, and then the --tcp text is not parsed here at all.
  if (state->tcp) {
    if (!state->address && address_from_tcp(state) != 0) return SE_BADPARAM;
  } else {
    const char* ip = cfggetkeyvalue(config, "Identification.IP");
    const char* port = cfggetkeyvalue(config, "Identification.Port");
    if (warden_set_text(&state->address, ip ? ip : WARDEN_DEFAULT_ADDRESS) != 0) return SE_MEMORY;
    state->port = static_cast<int32_t>(cfgeasy_ToNumber(port, WARDEN_DEFAULT_PORT));
  }
  // The bind address copies whichever address was chosen above, so this has to follow both
  // branches.
  if (warden_set_text(&state->bindaddr, state->address) != 0) return SE_MEMORY;

  almanac_group* nodes = cfgeasy_GetGroup(config, "Nodes");
  // Without a Nodes group the function succeeds here, before the fiscal flag and the plug-in are
  // read. An empty Nodes group is enough to have them read.
  if (!nodes) {
    sys_log_warn("hypervisors group '%s' not found", "Nodes");
    return 0;
  }
  read_peers(state, nodes);
  state->fiscal = bool_or(config, "FiscalEnvironment.FiscalEnabled", false) ? 1 : 0;
  return load_loader_plugin(state, cfgeasy_GetGroup(config, "Loader"));
}

// For callers that handle the list themselves: the failure flag and the policy are dropped and
// only the status is returned. Entries left in *list after a failure are the caller's to release.
int load_bundle(WardenState* state, const char* directory, const char* file, ProcessEntry** list) {
  bool creation_failed = false;
  int32_t policy = POLICY_IGNORE;
  return read_bundle(state, directory, file, list, &creation_failed, &policy);
}

int load_component_bundles(WardenState* state) {
  char* folder = warden_bundles_path(state->datadir);
  if (!folder) return SE_MEMORY;
  const std::string bundles(folder);
  sys_free(folder);
  kitbag::PoolPtr pool = kitbag::make_subpool(state->pool);
  if (!pool) return SE_APR_MEMPOOL;
  apr_dir_t* dir = nullptr;
  apr_status_t rv = apr_dir_open(&dir, bundles.c_str(), pool.get());
  if (rv != APR_SUCCESS) {
    char text[256];
    sys_log_warn("Error opening bundles folder: '%s' - apr_dir_open error: %s (%d)", bundles.c_str(),
                 apr_strerror(rv, text, sizeof(text)), static_cast<int>(rv));
    return SE_APR_DIR;
  }
  int result = 0;
  apr_finfo_t info;
  // APR_INCOMPLETE: the entry came without every field asked for; its type
  // then reads as unknown and the entry is passed over.
  auto readable = [](apr_status_t read) { return read == APR_SUCCESS || read == APR_INCOMPLETE; };
  // Ends at the end of the listing or as soon as a bundle with the abort policy has put its status
  // into result.
  while (result == 0 && readable(apr_dir_read(&info, APR_FINFO_NAME | APR_FINFO_TYPE, dir))) {
    // The valid mask is checked first, since filetype means nothing without its bit. The leading
    // dot rules out "." and ".." as well as hidden folders, and a leading underscore switches a
    // bundle off.
    if (!(info.valid & APR_FINFO_TYPE) || info.filetype != APR_DIR || !info.name || info.name[0] == '_' ||
        info.name[0] == '.') {
      continue;
    }
    const std::string directory = bundles + "/" + info.name + "/";
    apr_dir_t* bundle = nullptr;
    if (apr_dir_open(&bundle, directory.c_str(), pool.get()) != APR_SUCCESS) continue;
    apr_finfo_t file;
    while (readable(apr_dir_read(&file, APR_FINFO_NAME | APR_FINFO_TYPE, bundle))) {
      // Several files of one folder can match: loader.cfg and loader_backup.cfg are both read,
      // other.cfg is not.
      if (!(file.valid & APR_FINFO_TYPE) || file.filetype != APR_REG || !file.name ||
          apr_fnmatch("loader*.cfg", file.name, 0) != APR_SUCCESS) {
        continue;
      }
      ProcessEntry* list = nullptr;
      bool creation_failed = false;
      int32_t policy = POLICY_IGNORE;
      const int status = read_bundle(state, directory.c_str(), file.name, &list, &creation_failed, &policy);
      if (status != 0) {
        sys_log_error("Failed to load bundle configuration file [%s%s] (%d)", directory.c_str(), file.name, status);
        // A file counts as a whole. If the second of three instances cannot be created, the first
        // is released too and nothing of the file reaches the table.
        release_list(&list);
        // The policy applies only to a failed creation. A file that cannot be parsed or lacks a
        // required key is skipped even if it says abort.
        if (creation_failed && policy == POLICY_ABORT) {
          sys_log_fatal("Hypervisor is ABORTING because it could not start process %s%s.", directory.c_str(),
                        file.name);
          result = status;
          break;
        }
        continue;
      }
      const bool front = directory.find("lookout") != std::string::npos ||
                         directory.find("chronicler") != std::string::npos;
      {
        // Files are read and entries created without the lock. It is held only while the finished
        // entries move into the table.
        const WardenLockGuard instance_lock(state, __FILE__, __LINE__);
        // Moving the last entry first turns the creation order around for ordinary bundles: _03,
        // _02, _01 is appended as _01, _02, _03. At the front each entry goes before the previous
        // one, so the order _02, _01 is kept.
        while (list) {
          auto* last = list;
          while (last->links.next) last = reinterpret_cast<ProcessEntry*>(last->links.next);
          // The entry has to leave the local list first, because the same links then chain it into
          // the table.
          ll_cut(&list, last);
          if (front) {
            ll_insertbefore(&state->processes, state->processes, last);
          } else {
            ll_insert(&state->processes, nullptr, last);
          }
        }
      }
    }
    apr_dir_close(bundle);
  }
  apr_dir_close(dir);
  return result;
}
