/*
 * Owners of the bus and XML handles that the launcher and its update run
 * hold for a scope (internal).
 */
#ifndef GATHERER_OWNERS_H
#define GATHERER_OWNERS_H

#include <memory>

#include "kitbag/xmlstr.h"
#include "switchyard/cxx/handles.h"

namespace gatherer {

using switchyard::MessagePtr;
using switchyard::ServicePtr;

struct XmlRelease {
  void operator()(xmlstr* xml) const { xmlstr_destroy(xml); }
};
using XmlPtr = std::unique_ptr<xmlstr, XmlRelease>;

}  // namespace gatherer

#endif
