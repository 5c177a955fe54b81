/*
 * Owners of the bus and XML handles that the launcher and its update run
 * hold for a scope (internal).
 */
#ifndef GATHERER_OWNERS_H
#define GATHERER_OWNERS_H

#include <memory>

#include "kitbag/cxx/xml_builder.h"
#include "kitbag/xmlstr.h"
#include "switchyard/cxx/handles.h"

namespace gatherer {

using switchyard::MessagePtr;
using switchyard::ServicePtr;

using XmlPtr = kitbag::XmlBuilderPtr;

}  // namespace gatherer

#endif
