/*
 * The backup of an install that never completed (internal).
 *
 * An install is complete once the pass started with --updated runs: it
 * removes the backup folder. Until then the backup archive of the run that
 * staged the install is the one way back to the version installed before
 * it, whatever else happened: the file mover killed or failed part way,
 * the node stopped, a later update run that fails. So a run that staged
 * files marks its closed archive, and every later run keeps a marked
 * archive (as kEarlierArchive while it stages) instead of starting its
 * backup afresh:
 *   - a run that stages again writes its own backup of what it replaces,
 *     then merges the earlier archive into it, the earlier entries first
 *     and winning over the run's own (they hold the files as they were
 *     before the first install), and marks the result;
 *   - a run that fails puts the earlier archive back in place, marked, and
 *     the launcher rolls the node back to it through the file mover;
 *   - a run that finds every file up to date leaves the node whole on the
 *     repository's version, and the launcher removes the backup.
 * Every step replaces files by renaming, so a run killed at any moment
 * leaves a marked archive or an earlier one behind, never neither.
 */
#ifndef GATHERER_UNFINISHED_H
#define GATHERER_UNFINISHED_H

#include "sprout/backup.h"

namespace gatherer {

// Present beside the backup archive when the archive is whole and stands
// for a staged install.
inline constexpr const char* kStagedMark = SPROUT_BACKUP_FOLDER "/staged";
// The marked archive of an unfinished install while a later run stages.
inline constexpr const char* kEarlierArchive = SPROUT_BACKUP_FOLDER "/earlier.tgz";

// Whether the backup of an unfinished install exists (a marked archive, or
// an earlier one).
bool unfinished_install();

// The archive a rollback extracts: the earlier one when it is there, else
// the backup archive.
const char* backup_to_restore();

// Empties the backup folder for a run that checks files (creating it when
// missing), keeping the backup of an unfinished install as
// kEarlierArchive. 0 or the errno of the failure (logged).
int clear_backup_folder();

// At the end of a run that staged files, its archive closed: merges the
// earlier archive into the run's (when there is one) and marks the result;
// without any archive the backup folder is removed. False after a failure
// (logged); the earlier archive is then still in place.
bool seal_backup(bool written);

// At the end of a failed run: when an unfinished install's backup exists,
// it becomes the backup archive again, marked, and true is returned (the
// node is to be rolled back to it). False when there is none.
bool keep_unfinished_backup();

}  // namespace gatherer

#endif
