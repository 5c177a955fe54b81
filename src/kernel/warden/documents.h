/*
 * The XML documents the hypervisor answers with (the component list, the
 * warden list, the listener list) and the audit events it publishes are
 * written as text; these are their common pieces. Every text value goes
 * through the XML builder's escape (kitbag/cxx/xml.h).
 */
#ifndef WARDEN_DOCUMENTS_H
#define WARDEN_DOCUMENTS_H

#include <stdint.h>

#include <string>

/* "<?xml version="1.0"?>", a newline and the comment "<!-- TOKEN response
 * file generated at Www Mmm dd hh:mm:ss yyyy -->" (local time) with its
 * newline. */
std::string document_head(const char* token_name);

/* Appends ` name="value"` with the value escaped as an attribute value; a
 * NULL value is empty. Bytes XML cannot carry (control bytes, bytes that are
 * not UTF-8) are written as "?", so the document stays well-formed. */
void xml_attribute(std::string& document, const char* name, const char* value);
/* Appends ` name="value"` with the number in decimal. */
void xml_attribute(std::string& document, const char* name, int64_t value);

#endif
