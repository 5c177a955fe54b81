/*
 * Owners of the bus and XML handles that the launcher and its update run
 * hold for a scope (internal).
 */
#ifndef GATHERER_OWNERS_H
#define GATHERER_OWNERS_H

#include <memory>

#include "kitbag/cxx/xml_builder.h"
#include "kitbag/xmlstr.h"
#include "switchyard/message.h"
#include "switchyard/service.h"

namespace gatherer {

struct MessageRelease {
  void operator()(MB_Message* m) const { MB_ReleaseMessage(m); }
};
using MessagePtr = std::unique_ptr<MB_Message, MessageRelease>;

struct ServiceRelease {
  void operator()(MB_Service* s) const { MB_ReleaseService(s); }
};
using ServicePtr = std::unique_ptr<MB_Service, ServiceRelease>;

using XmlPtr = kitbag::XmlBuilderPtr;

}  // namespace gatherer

#endif
