/*
 * Helpers on XML texts the model keeps.
 */
#ifndef TILLMIND_XMLTEXT_H
#define TILLMIND_XMLTEXT_H

/* In place: removes everything up to and including the first "?>" that
 * follows "<?xml "; the text is unchanged when either is missing. Returns
 * the text. */
char* remove_xml_prolog(char* text);

/* In place: when the text holds both "<Event " and "</Event>", it becomes
 * what lies between the end of that Event start tag (the first ">" after
 * "<Event ") and the first "</Event>" behind it; otherwise it is
 * unchanged. Returns the text. */
char* remove_surrounding_event(char* text);

#endif
