// The status table: every code with its exact text, in table order, and the
// lookups around it.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "kitbag/sys_err.h"

namespace {

// Written out independently of the library's list: texts must match byte for
// byte, blanks included.
const std::vector<std::pair<int, std::string>> kExpected = {
    {0, "SE_SUCCESS - success"},
    {1, "SE_UNDEFINED - undefined error"},
    {2, "SE_NOTFOUND - requested service/operation not found"},
    {3, "SE_MEMORY - error allocating memory"},
    {4, "SE_TIMEOUT - operation timed out"},
    {5, "SE_BADPTR - invalid parameter pointer"},
    {6, "SE_NOTIMPLEMENTED - command or operation not implemented"},
    {7, "SE_BADPARAM - invalid parameters"},
    {8, "SE_SUBSCRIBE - error subscribing to event"},
    {9, "SE_BADXML - bad xml file"},
    {10, "SE_BADRESPONSE - bad response from source"},
    {11, "SE_BADSTATE - state not valid for given operation"},
    {12, "SE_USERCANCEL - operation cancelled by the user"},
    {13, "SE_ALREADY - tried operation is already implemented"},
    {14, "SE_NOTSUPPORTED - operation not supported"},
    {15, "SE_DONTMATCH - required matching operation wasn't successfull"},
    {16, "SE_EXPIRED - date or time expired"},
    {17, "SE_LOADLIBRARY - error loading library"},
    {18, "SE_GETPROCADDRESS - error getting procedure address"},
    {19, "SE_BADVERSION - invalid file version"},
    {20, "SE_CONNECT - error connecting to other part"},
    {21, "SE_SEND - error sending command to hardware or connection"},
    {22, "SE_RECV - error receiving command from hardware or connection"},
    {23, "SE_NODATA - no data available"},
    {200, "SE_RESTART - application need to be restarted"},
    {1000, "SE_DEPENDENCY - dependency missing for some process"},
    {1001, "SE_CYCLIC - cyclic reference check error"},
    {1002, "SE_STOP - error stopping service"},
    {1003, "SE_LISTSERVICES - error listing hypervisor current services"},
    {1004, "SE_STARTCMP - error starting component"},
    {1006, "SE_KILLCMP - error killing component"},
    {1007, "SE_HOSTNAME - invalid host name"},
    {2000, "SE_MB_ERR - general switchyard error"},
    {2001, "SE_MB_WAITBUS - error initiating for start msg"},
    {2002, "SE_MB_BADFORMAT - bad message format"},
    {2003, "SE_MB_SNDMSG - error in switchyard sendmsg"},
    {2004, "SE_MB_SERVICE - error creating switchyard service"},
    {2005, "SE_MB_CONNECT -  connection error"},
    {2006, "SE_MB_NOTINIT - message bus not initialized"},
    {2007, "SE_MB_ALREADYINIT -  message bus already initialized"},
    {2008, "SE_MB_DUPLICATED -  duplicated"},
    {2009, "SE_MB_BADREQUEST -  bad request"},
    {2010, "SE_MB_BADPORT -  invalid port number"},
    {2011, "SE_MB_BADIP -  invalid IP address"},
    {2012, "SE_MB_SENDHEADER -  error sending header"},
    {2013, "SE_MB_SENDBODY -  error sending msg body"},
    {2014, "SE_MB_SENDTRAILER -  error sending trailler"},
    {2015, "SE_MB_RECEIVE -  error receiving msg"},
    {2016, "SE_MB_RCVHDR -  error receiving msg header"},
    {2017, "SE_MB_RCVBODY -  error receiving msg body"},
    {2018, "SE_MB_RCVTRAILER -  error receiving msg trailler"},
    {3000, "SE_DBINIT - error initializing database"},
    {3001, "SE_DBGETDRIVER - error getting database driver"},
    {3002, "SE_DBOPEN - error opening database"},
    {3003, "SE_DBCREATE - error creating table"},
    {3004, "SE_DBDROP - error dropping (deleting) a table"},
    {3005, "SE_DBSELECT - error performing a database select operation"},
    {3006, "SE_DBGETROW - error getting row from database"},
    {3007, "SE_DBGETCOL - error getting col from database"},
    {3008, "SE_DBISDOWN - database is down, we will need to reload it"},
    {3009, "SE_DBTRNOPEN - error during database transaction open"},
    {3010, "SE_DBTRNCLOSE - error during database transaction close"},
    {3011, "SE_DBPREPSTMT - failed to prepare a statement or procedure"},
    {3012, "SE_DBQUERY - failure during query (update, delete or insert) execution"},
    {4000, "SE_FPERROR - fiscal printer error condition"},
    {4001, "SE_BADDATE - system and printer date doesn't match"},
    {4002, "SE_VOIDNOTALLOWED - fiscal printer does not allow fiscal coupon void"},
    {4003, "SE_BLOCKEDBYTIME - fiscal printer is blocked by time"},
    {4004, "SE_REPORTZDONE - fiscal report Z (end of day) already done for the current business day"},
    {4005, "SE_OUTOFSYNC - fiscal printer and POS are out of sync"},
    {4006, "SE_VOIDPOSORDER - error voiding POS order"},
    {5000, "SE_UNKOWNUSR - unknown user id"},
    {5001, "SE_INVALIDPASSWD - invalid password"},
    {5002, "SE_DAYNOTCLOSED - business day is not closed"},
    {5003, "SE_DAYNOTOPENED - business day is not opened"},
    {5004, "SE_OPERLOGGEDIN - operator is still logged in"},
    {5005, "SE_OPERNOTLOGGEDIN - operator is not logged in"},
    {5006, "SE_ORDEROPENED - there are a sale order opened"},
    {5007, "SE_OPEROPENED - there are operators opened in the account database"},
    {6000, "SE_CFGLOAD - error loading configuration file"},
    {6001, "SE_CFGREAD - error reading configuration file"},
    {6002, "SE_CFGKEY - configuration key not found"},
    {6003, "SE_CFGGROUP - configuration group not found"},
    {6004, "SE_CFGBADNAME- bad parameter name"},
    {6005, "SE_CFGCONFLICT - given parameter already exist"},
    {7000, "SE_DRV_ERROR - generic error indication"},
    {7001, "SE_DRV_OUTOFMEM - a memory allocation has failed"},
    {7002, "SE_DRV_WRONGTYPE - the given type is not supported by the driver"},
    {7003, "SE_DRV_PARAMINVALID - a required parameter value is invalid"},
    {7004, "SE_DRV_PARAMEMPTY - a required parameter value is empty"},
    {7005, "SE_DRV_PARAMNOTINT - a required integer parameter value is invalid"},
    {7006, "SE_DRV_TIMEOUT - the operation timed-out"},
    {7007, "SE_DRV_CMDUNKNOWN - unknown driver command"},
    {7008, "SE_DRV_CMDUNSUPPORTED - unsupported driver command"},
    {7009, "SE_DRV_NOTCONNECTED - the hardware is off or not connected"},
    {7010, "SE_DRV_BUSY - driver is busy"},
    {7011, "SE_DRV_OUTOFPAPER - printer is out of paper"},
    {7012, "SE_DRV_OUTOFINK - printer is out of ink"},
    {7013, "SE_DRV_COVEROPENED - the printer cover is opened"},
    {100000, "SE_APR_MEMPOOL - error creating apr memory pool"},
    {100001, "SE_APR_PARSECREATE - error creating xml parser"},
    {100002, "SE_APR_PARSERFEED - error feeding xml into parser"},
    {100003, "SE_APR_PARSEERROR - error parsing xml file"},
    {100004, "SE_APR_ENVGET - error retrieving environment variable"},
    {100005, "SE_APR_LOCKCREATE - error creating lock instance"},
    {100006, "SE_APR_CREATECONDVAR - error creating conditional variable"},
    {100007, "SE_APR_WAITCONDVAR - error waiting cond var"},
    {100008, "SE_APR_DIGEST - error calculating digest"},
    {100009, "SE_APR_CREATEMUTEX - error creating apr mutex"},
    {100010, "SE_APR_CREATEATTR - error creating apr thread attr"},
    {100011, "SE_APR_CREATETHREAD - error creating apr thread"},
    {100012, "SE_APR_DIR - error in apr dir open"},
    {100013, "SE_APR_SOCKCREATE - error creating socket"},
    {100014, "SE_APR_SOCKINFO - error in apr getting socket info"},
    {100015, "SE_APR_PROCCREATE - error in apr creating process"},
    {100016, "SE_APR_THREADPOOL - error creating apr thread-pool"},
    {100017, "SE_APR_SOCKOPTION - error setting socket option"},
    {100018, "SE_APR_ADDRINFO - error getting addre info"},
    {100019, "SE_APR_CONNECT - error connecting to server"},
    {100020, "SE_APR_SENDBUFFER - error sending buffer"},
    {100021, "SE_APR_RECVBUFFER - error receiving buffer"},
    {100022, "SE_APR_SOCKOPT - error setting socket option"},
    {100023, "SE_APR_MEMORY - error allocating memory from memory pool"},
    {100024, "SE_APR_BIND - error binding socket"},
    {100025, "SE_APR_MCASTGRP - error joining to multicast group"},
    {100026, "SE_APR_FILEOPEN - error opening file"},
    {100027, "SE_APR_LISTEN - error listening socket"},
    {100028, "SE_APR_PATHMERGE - error merging paths"},
    {100029, "SE_APR_MD5 - error calculating MD5"},
    {100030, "SE_APR_FILEWRITE - error writing to file"},
    {100031, "SE_APR_FILEREAD - error reading from file"}};

// Goes through kExpected and asks the library for each code. The lookup is by code, so a row is
// found wherever it stands in the library's table, and its position is not compared here.
TEST(StatusCodes, EveryCodeHasItsExactText) {
  // The counts must agree before the loop means much. The codes in kExpected are distinct, so if
  // each of them is found in a table with the same number of rows, that table has no room for an
  // extra or a repeated row. A code added to the library's list therefore needs a row here too, or
  // the test stops at this line. The cast keeps the comparison between two signed numbers.
  ASSERT_EQ(sys_errcount(), static_cast<int>(kExpected.size()));
  // Bound by reference, so that the strings are not copied on each turn.
  for (const auto& [code, text] : kExpected) {
    // Compares characters, not addresses, and goes on after a mismatch, so one run reports every
    // wrong row; the streamed code tells which one it was. Odd spacing counts: 2005 has two blanks
    // after its dash, and 6004 has none before it. A code absent from the library's table would
    // show up here as the text "undefined".
    EXPECT_STREQ(sys_errget(code), text.c_str()) << "code " << code;
  }
}

// The test above ties numbers to texts; this one ties the names that callers compile against to
// their numbers. It takes samples from several blocks of the table, not every name.
TEST(StatusCodes, NamedConstantsCarryTheirValues) {
  // sys_errset returns this value when it has replaced a text.
  EXPECT_EQ(SE_SUCCESS, 0);
  // 200 stands alone between 23 and 1000, so its value cannot come from counting on from the row
  // before.
  EXPECT_EQ(SE_RESTART, 200);
  // Sits in the block that starts at 1000 and skips 1005.
  EXPECT_EQ(SE_CYCLIC, 1001);
  // The sixth code of the block that starts at 2000.
  EXPECT_EQ(SE_MB_CONNECT, 2005);
  EXPECT_EQ(SE_CFGBADNAME, 6004);
  // This and the next check pin both ends of the last block, which runs from 100000 to 100031
  // without a gap.
  EXPECT_EQ(SE_APR_MEMPOOL, 100000);
  EXPECT_EQ(SE_APR_FILEREAD, 100031);
}

// A code without a row makes find_entry return null, and sys_errget then answers with a fixed text
// instead of a null pointer, so callers can print the result without a check. That text is the
// bare word "undefined", which differs from the text of code 1, "SE_UNDEFINED - undefined error".
TEST(StatusCodes, UnknownCodesReadUndefined) {
  // Mostly the edges of the blocks: 1005 is the gap between 1004 and 1006, -1 lies below the first
  // code, 24 follows 23, 199 comes just before 200, 2019 follows 2018, and 100032 follows the last
  // row. 7777 is far from any row and serves again in the next test.
  for (int code : {1005, -1, 24, 199, 2019, 100032, 7777}) {
    EXPECT_STREQ(sys_errget(code), "undefined") << code;
  }
}

// The replaced text stays in the table until the process ends, since nothing here puts the old one
// back. The test that compares the original texts has to run before this one in the same process,
// as it does in the order of declaration.
TEST(StatusCodes, SetReplacesTextOfKnownCodeOnly) {
  // Must be static: the table goes on pointing at this array after the test has returned, and an
  // automatic array would be gone by then.
  static const char kReplacement[] = "SE_TIMEOUT - waited too long";
  // An unknown code is refused, not added: sys_errset can only change the text of a row that
  // exists, so the table never grows.
  EXPECT_EQ(sys_errset(7777, "whatever"), SE_NOTFOUND);
  // Shows that the refused call left nothing behind for this code.
  EXPECT_STREQ(sys_errget(7777), "undefined");
  // The code keeps its number and its place; only the pointer to its text changes.
  EXPECT_EQ(sys_errset(SE_TIMEOUT, kReplacement), SE_SUCCESS);
  // Compares the two addresses. EXPECT_STREQ would also pass for a copy with equal characters, and
  // so could not show that the caller's own array is in use.
  EXPECT_EQ(sys_errget(SE_TIMEOUT), kReplacement);  // kept, not copied
}

}  // namespace
