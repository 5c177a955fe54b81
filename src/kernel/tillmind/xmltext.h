/*
 * Helpers on XML texts the model keeps.
 */
#ifndef TILLMIND_XMLTEXT_H
#define TILLMIND_XMLTEXT_H

/* In place: removes everything up to and including the first "?>" that
 * follows "<?xml "; the text is unchanged when either is missing. Returns
 * the text. */
char* remove_xml_prolog(char* text);

#endif
