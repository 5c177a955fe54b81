/*
 * The discount component rebater: its record, its configuration and its
 * message loop. One thread serves every message in arrival order; each
 * REBATER event runs the discount calculation on a connection of its own
 * to the persistence service ("stowage"), inside one transaction that is
 * always ended in commit mode.
 */
#ifndef REBATER_COMPONENT_H
#define REBATER_COMPONENT_H

#include <apr_dbd.h>
#include <apr_pools.h>

#include <string>

#include "switchyard/easy.h"

namespace rebater {

// Client name, log tag and the subject and type it answers.
inline constexpr const char* kTag = "REBATERCOMP";
inline constexpr const char* kSubject = "REBATER";

struct RebaterRecord {
  apr_pool_t* pool = nullptr;     // the program's pool
  std::string posid;              // Rebater.posid; empty: every POS
  MB_EasyContext* bus = nullptr;
  const apr_dbd_driver_t* driver = nullptr;  // "stowage"

  // "RebaterService<posid>:RebaterService", the start handshake's list.
  std::string services() const;
};

// Reads Rebater.posid from the file named by LOADERCFG. 0; 100004 when
// LOADERCFG is unset; almanac_Read's status when the file cannot be read.
// Each failure is logged at ERROR under "readConfig".
int readConfig(apr_pool_t* pool, RebaterRecord* record);

// Takes and answers messages until TK_CMP_TERM_NOW or the end of the bus.
void serve(RebaterRecord* record);

}  // namespace rebater

#endif
