/*
 * The request buffer that the persistence component puts on an agent's
 * request queue, written by larder and read by scullery:
 *
 *   request id NUL token name NUL seconds NUL milliseconds NUL
 *   Request document NUL [requester's host NUL]
 *
 * The first five texts are always there. The sixth tells where the
 * requester runs: kAgentLocalRequester when the bus request came from this
 * machine (its process id, in the document's COMPONENT, can then be asked
 * of the kernel), otherwise the sender's address as the bus gave it. A
 * buffer without it says nothing about the requester's place.
 */
#ifndef CUPBOARD_AGENT_BUFFER_H
#define CUPBOARD_AGENT_BUFFER_H

namespace cupboard {

// The texts of a request buffer that an agent needs, and the index of the
// requester's host among them.
constexpr int kAgentRequestTexts = 5;
constexpr int kAgentRequesterText = 5;
// The requester's host of a request from this machine.
constexpr const char* kAgentLocalRequester = "local";

}  // namespace cupboard

#endif
