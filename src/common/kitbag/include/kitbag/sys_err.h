/*
 * Status codes shared by every library and program.
 *
 * Each code has a symbolic name and a text that begins with that name; the
 * texts are kept byte for byte (peers and stored files may match them).
 * The list below is the one source of both the constants and the table.
 */
#ifndef KITBAG_SYS_ERR_H
#define KITBAG_SYS_ERR_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* X(name, code, text after the name) in table order. */
#define SYS_ERRLIST(X) \
  X(SE_SUCCESS, 0, " - success") \
  X(SE_UNDEFINED, 1, " - undefined error") \
  X(SE_NOTFOUND, 2, " - requested service/operation not found") \
  X(SE_MEMORY, 3, " - error allocating memory") \
  X(SE_TIMEOUT, 4, " - operation timed out") \
  X(SE_BADPTR, 5, " - invalid parameter pointer") \
  X(SE_NOTIMPLEMENTED, 6, " - command or operation not implemented") \
  X(SE_BADPARAM, 7, " - invalid parameters") \
  X(SE_SUBSCRIBE, 8, " - error subscribing to event") \
  X(SE_BADXML, 9, " - bad xml file") \
  X(SE_BADRESPONSE, 10, " - bad response from source") \
  X(SE_BADSTATE, 11, " - state not valid for given operation") \
  X(SE_USERCANCEL, 12, " - operation cancelled by the user") \
  X(SE_ALREADY, 13, " - tried operation is already implemented") \
  X(SE_NOTSUPPORTED, 14, " - operation not supported") \
  X(SE_DONTMATCH, 15, " - required matching operation wasn't successfull") \
  X(SE_EXPIRED, 16, " - date or time expired") \
  X(SE_LOADLIBRARY, 17, " - error loading library") \
  X(SE_GETPROCADDRESS, 18, " - error getting procedure address") \
  X(SE_BADVERSION, 19, " - invalid file version") \
  X(SE_CONNECT, 20, " - error connecting to other part") \
  X(SE_SEND, 21, " - error sending command to hardware or connection") \
  X(SE_RECV, 22, " - error receiving command from hardware or connection") \
  X(SE_NODATA, 23, " - no data available") \
  X(SE_RESTART, 200, " - application need to be restarted") \
  X(SE_DEPENDENCY, 1000, " - dependency missing for some process") \
  X(SE_CYCLIC, 1001, " - cyclic reference check error") \
  X(SE_STOP, 1002, " - error stopping service") \
  X(SE_LISTSERVICES, 1003, " - error listing hypervisor current services") \
  X(SE_STARTCMP, 1004, " - error starting component") \
  X(SE_KILLCMP, 1006, " - error killing component") \
  X(SE_HOSTNAME, 1007, " - invalid host name") \
  X(SE_MB_ERR, 2000, " - general switchyard error") \
  X(SE_MB_WAITBUS, 2001, " - error initiating for start msg") \
  X(SE_MB_BADFORMAT, 2002, " - bad message format") \
  X(SE_MB_SNDMSG, 2003, " - error in switchyard sendmsg") \
  X(SE_MB_SERVICE, 2004, " - error creating switchyard service") \
  X(SE_MB_CONNECT, 2005, " -  connection error") \
  X(SE_MB_NOTINIT, 2006, " - message bus not initialized") \
  X(SE_MB_ALREADYINIT, 2007, " -  message bus already initialized") \
  X(SE_MB_DUPLICATED, 2008, " -  duplicated") \
  X(SE_MB_BADREQUEST, 2009, " -  bad request") \
  X(SE_MB_BADPORT, 2010, " -  invalid port number") \
  X(SE_MB_BADIP, 2011, " -  invalid IP address") \
  X(SE_MB_SENDHEADER, 2012, " -  error sending header") \
  X(SE_MB_SENDBODY, 2013, " -  error sending msg body") \
  X(SE_MB_SENDTRAILER, 2014, " -  error sending trailler") \
  X(SE_MB_RECEIVE, 2015, " -  error receiving msg") \
  X(SE_MB_RCVHDR, 2016, " -  error receiving msg header") \
  X(SE_MB_RCVBODY, 2017, " -  error receiving msg body") \
  X(SE_MB_RCVTRAILER, 2018, " -  error receiving msg trailler") \
  X(SE_DBINIT, 3000, " - error initializing database") \
  X(SE_DBGETDRIVER, 3001, " - error getting database driver") \
  X(SE_DBOPEN, 3002, " - error opening database") \
  X(SE_DBCREATE, 3003, " - error creating table") \
  X(SE_DBDROP, 3004, " - error dropping (deleting) a table") \
  X(SE_DBSELECT, 3005, " - error performing a database select operation") \
  X(SE_DBGETROW, 3006, " - error getting row from database") \
  X(SE_DBGETCOL, 3007, " - error getting col from database") \
  X(SE_DBISDOWN, 3008, " - database is down, we will need to reload it") \
  X(SE_DBTRNOPEN, 3009, " - error during database transaction open") \
  X(SE_DBTRNCLOSE, 3010, " - error during database transaction close") \
  X(SE_DBPREPSTMT, 3011, " - failed to prepare a statement or procedure") \
  X(SE_DBQUERY, 3012, " - failure during query (update, delete or insert) execution") \
  X(SE_FPERROR, 4000, " - fiscal printer error condition") \
  X(SE_BADDATE, 4001, " - system and printer date doesn't match") \
  X(SE_VOIDNOTALLOWED, 4002, " - fiscal printer does not allow fiscal coupon void") \
  X(SE_BLOCKEDBYTIME, 4003, " - fiscal printer is blocked by time") \
  X(SE_REPORTZDONE, 4004, " - fiscal report Z (end of day) already done for the current business day") \
  X(SE_OUTOFSYNC, 4005, " - fiscal printer and POS are out of sync") \
  X(SE_VOIDPOSORDER, 4006, " - error voiding POS order") \
  X(SE_UNKOWNUSR, 5000, " - unknown user id") \
  X(SE_INVALIDPASSWD, 5001, " - invalid password") \
  X(SE_DAYNOTCLOSED, 5002, " - business day is not closed") \
  X(SE_DAYNOTOPENED, 5003, " - business day is not opened") \
  X(SE_OPERLOGGEDIN, 5004, " - operator is still logged in") \
  X(SE_OPERNOTLOGGEDIN, 5005, " - operator is not logged in") \
  X(SE_ORDEROPENED, 5006, " - there are a sale order opened") \
  X(SE_OPEROPENED, 5007, " - there are operators opened in the account database") \
  X(SE_CFGLOAD, 6000, " - error loading configuration file") \
  X(SE_CFGREAD, 6001, " - error reading configuration file") \
  X(SE_CFGKEY, 6002, " - configuration key not found") \
  X(SE_CFGGROUP, 6003, " - configuration group not found") \
  X(SE_CFGBADNAME, 6004, "- bad parameter name") \
  X(SE_CFGCONFLICT, 6005, " - given parameter already exist") \
  X(SE_DRV_ERROR, 7000, " - generic error indication") \
  X(SE_DRV_OUTOFMEM, 7001, " - a memory allocation has failed") \
  X(SE_DRV_WRONGTYPE, 7002, " - the given type is not supported by the driver") \
  X(SE_DRV_PARAMINVALID, 7003, " - a required parameter value is invalid") \
  X(SE_DRV_PARAMEMPTY, 7004, " - a required parameter value is empty") \
  X(SE_DRV_PARAMNOTINT, 7005, " - a required integer parameter value is invalid") \
  X(SE_DRV_TIMEOUT, 7006, " - the operation timed-out") \
  X(SE_DRV_CMDUNKNOWN, 7007, " - unknown driver command") \
  X(SE_DRV_CMDUNSUPPORTED, 7008, " - unsupported driver command") \
  X(SE_DRV_NOTCONNECTED, 7009, " - the hardware is off or not connected") \
  X(SE_DRV_BUSY, 7010, " - driver is busy") \
  X(SE_DRV_OUTOFPAPER, 7011, " - printer is out of paper") \
  X(SE_DRV_OUTOFINK, 7012, " - printer is out of ink") \
  X(SE_DRV_COVEROPENED, 7013, " - the printer cover is opened") \
  X(SE_APR_MEMPOOL, 100000, " - error creating apr memory pool") \
  X(SE_APR_PARSECREATE, 100001, " - error creating xml parser") \
  X(SE_APR_PARSERFEED, 100002, " - error feeding xml into parser") \
  X(SE_APR_PARSEERROR, 100003, " - error parsing xml file") \
  X(SE_APR_ENVGET, 100004, " - error retrieving environment variable") \
  X(SE_APR_LOCKCREATE, 100005, " - error creating lock instance") \
  X(SE_APR_CREATECONDVAR, 100006, " - error creating conditional variable") \
  X(SE_APR_WAITCONDVAR, 100007, " - error waiting cond var") \
  X(SE_APR_DIGEST, 100008, " - error calculating digest") \
  X(SE_APR_CREATEMUTEX, 100009, " - error creating apr mutex") \
  X(SE_APR_CREATEATTR, 100010, " - error creating apr thread attr") \
  X(SE_APR_CREATETHREAD, 100011, " - error creating apr thread") \
  X(SE_APR_DIR, 100012, " - error in apr dir open") \
  X(SE_APR_SOCKCREATE, 100013, " - error creating socket") \
  X(SE_APR_SOCKINFO, 100014, " - error in apr getting socket info") \
  X(SE_APR_PROCCREATE, 100015, " - error in apr creating process") \
  X(SE_APR_THREADPOOL, 100016, " - error creating apr thread-pool") \
  X(SE_APR_SOCKOPTION, 100017, " - error setting socket option") \
  X(SE_APR_ADDRINFO, 100018, " - error getting addre info") \
  X(SE_APR_CONNECT, 100019, " - error connecting to server") \
  X(SE_APR_SENDBUFFER, 100020, " - error sending buffer") \
  X(SE_APR_RECVBUFFER, 100021, " - error receiving buffer") \
  X(SE_APR_SOCKOPT, 100022, " - error setting socket option") \
  X(SE_APR_MEMORY, 100023, " - error allocating memory from memory pool") \
  X(SE_APR_BIND, 100024, " - error binding socket") \
  X(SE_APR_MCASTGRP, 100025, " - error joining to multicast group") \
  X(SE_APR_FILEOPEN, 100026, " - error opening file") \
  X(SE_APR_LISTEN, 100027, " - error listening socket") \
  X(SE_APR_PATHMERGE, 100028, " - error merging paths") \
  X(SE_APR_MD5, 100029, " - error calculating MD5") \
  X(SE_APR_FILEWRITE, 100030, " - error writing to file") \
  X(SE_APR_FILEREAD, 100031, " - error reading from file")

/* Expands the SYS_ERRLIST rows into named integer constants, and declares the row type and the
   lookup calls that turn a code back into its text. Because the constants and the texts come from
   the same rows, a code is added or changed in the list and not here. The enum is unscoped, so its
   names are visible wherever this header is included, and they convert to plain int, which is what
   functions such as sys_errset and _sys_crypt return. sys_errget reads the table without a lock,
   so calls to sys_errset belong before other threads start looking up texts. */
enum sys_status_code {
/* Keeps the name and the number of a row and drops the third argument, since an enumerator has no
   place for text. The row X(SE_TIMEOUT, 4, " - operation timed out") becomes "SE_TIMEOUT = 4,".
   The number is written out for each name because the codes have gaps: counting on from SE_NODATA
   (23) would make SE_RESTART 24 instead of 200, and counting on from SE_STARTCMP (1004) would make
   SE_KILLCMP 1005 instead of 1006. The comma belongs to the macro because the list puts nothing
   between its rows. */
#define SYS_ERR_ENUM(name, code, rest) name = code,
  /* Passes the macro's name, without arguments, so that the list calls it once per row, from
     SE_SUCCESS = 0 to SE_APR_FILEREAD = 100031. The last row also leaves a comma before the
     closing brace, which C99 and C++11 accept. Two rows with the same number would still compile
     here, since enumerators may share a value, but sys_errget and sys_errset would then reach just
     the first of them; a new row therefore needs a number of its own. Two rows with the same name
     stop the build. */
  SYS_ERRLIST(SYS_ERR_ENUM)
#undef SYS_ERR_ENUM
};

/* One row of the status table. */
typedef struct sys_errentry {
  /* The search key of sys_errget and sys_errset, which both settle on the first row that matches.
     It is an int32_t and not the enum type because callers may ask about any number, including one
     that no row has: 1005 lies between SE_STARTCMP and SE_KILLCMP without a row, so sys_errget
     answers "undefined" for it and sys_errset returns SE_NOTFOUND. Code 1, SE_UNDEFINED, is a
     different case: it has a row and gives that row's own text. */
  int32_t code;
  /* The full text, starting with the symbolic name: the row for code 4 reads "SE_TIMEOUT -
     operation timed out". The characters are const but the pointer is not, which is what lets
     sys_errset put another string in the row. The row does not own the string, so nothing frees
     the old text or the new one, and a buffer on the stack or one released later would leave
     sys_errget returning a dangling pointer. A pointer fetched before a replacement goes on
     showing the earlier text. */
  const char* text;
} sys_errentry;

/* Number of rows of the table. */
int sys_errcount(void);

/* Text of the first row with the code, in table order; "undefined" for an
 * unknown code. Never NULL; not to be freed. Any thread. */
const char* sys_errget(int32_t code);

/* Replaces the text of the first row with the code; the caller's text is
 * kept (not copied) and must live as long as the process. Returns 0, or
 * SE_NOTFOUND when the code is not in the table. Call it before other
 * threads read texts: the table is read without a lock. */
int sys_errset(int32_t code, const char* text);

#ifdef __cplusplus
}
#endif

#endif
