#pragma once

// The lines that report how a run goes, each written by the one function that finds out,
// through the line writer of console.h.

inline constexpr char message_cannot_open[] = "Chyba: soubor nelze otevrit";
inline constexpr char message_cannot_write[] = "Chyba: nelze zapsat data";
inline constexpr char message_would_write_input[] = "Chyba: vystupni soubor by prepsal vstupni soubor";
inline constexpr char message_names_exhausted[] = "Chyba: nelze generovat dalsi jmeno souboru";
inline constexpr char message_fragment[] = "Varovani: nalezen fragment JPEG bez paticky";
