#pragma once

// Every text the tool prints, each spelt once, in the order of a run. A `message_` or
// `text_` goes through the line writer of console.h, which adds one newline, so one that
// ends in "\n" is followed by an empty line; a `format_` goes through formatted output,
// which adds nothing. Each line of a run is written by the one function that finds out.

// --- The front end: banner, parameter table, usage, example and notes -----------------

inline constexpr char text_title[] = "Program KARVEL, vyhledani a vyjmuti casti souboru s priznakem obrazku JPEG\n";
inline constexpr char text_version[] = "    Verze: 2.0 (20060125 91648B)";
inline constexpr char format_licence[] = "    Sireno pod licenci MIT, bez jakekoli zaruky\n\n";

// Three columns padded with spaces: the name at 1, the meaning at 9, the value at 42.
inline constexpr char text_parameters[] = "Parametry:";
inline constexpr char text_parameter_columns[] = "nazev   vyznam                           aktualni hodnota";
inline constexpr char text_parameter_rule[]
    = "------------------------------------------------------------------------";
inline constexpr char format_parameter_fic[] = "fic     jmeno vstupnich souboru          %s\n";
inline constexpr char format_parameter_foc[] = "foc     referencni jmeno vystupnich      %s\n";
inline constexpr char format_parameter_foc_end[] = "        souboru\n";
/// Shown only when a report is asked for.
inline constexpr char format_parameter_frc[] = "frc     jmeno souboru zpravy             %s\n";
/// The empty line that ends the table.
inline constexpr char text_parameters_end[] = "";

inline constexpr char text_usage[] = "  Pouziti: karvel -[parametr1] [argument1] -[parametr2] [argument2] ...\n";
inline constexpr char text_example[] = "  Priklad: karvel -fic a.num -foc out000.jpg\n";
inline constexpr char text_notes[] = "Poznamky:";
inline constexpr char text_note_names[]
    = "Jmena vystupnich souboru JPG se odvijeji od zadaneho referencniho jmena; referencni jmeno "
      "musi obsahovat spojity retezec cifer (nejcasteji nul).";

// --- The arguments --------------------------------------------------------------------

inline constexpr char message_label_without_value[] = "Chyba: navesti nema argument";
inline constexpr char message_name_too_long[] = "Chyba: jmeno souboru je prilis dlouhe";
inline constexpr char message_bad_arguments[] = "Chyba: spatne argumenty\n";

// --- Loading the input ----------------------------------------------------------------

/// Also for an output that cannot be opened.
inline constexpr char message_cannot_open[] = "Chyba: soubor nelze otevrit";
inline constexpr char message_size_unknown[] = "Chyba: nelze zjistit velikost souboru";
inline constexpr char message_input_too_large[] = "Chyba: soubor je prilis velky (nejvyse 2147483647 bytu)";
inline constexpr char format_input_size[] = "Velikost souboru: %li bytu\n";
inline constexpr char message_no_memory[] = "Chyba: nelze alokovat pamet";
inline constexpr char message_cannot_read[] = "Chyba: nelze nacist data";

// --- Saving the images ----------------------------------------------------------------

inline constexpr char message_cannot_write[] = "Chyba: nelze zapsat data";
inline constexpr char message_would_write_input[] = "Chyba: vystupni soubor by prepsal vstupni soubor";
inline constexpr char message_names_exhausted[] = "Chyba: nelze generovat dalsi jmeno souboru";
inline constexpr char message_fragment[] = "Varovani: nalezen fragment JPEG bez paticky";

// --- The summary ----------------------------------------------------------------------

inline constexpr char format_image_count[] = "\nUlozeno snimku: %li\n";
