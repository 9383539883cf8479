#include "console_texts.h"

#include <cstdio>

#include "console.h"

namespace {

void print_banner()
{
    write_line("Program KARVEL, vyhledani a vyjmuti casti souboru s priznakem obrazku JPEG\n");
    write_line("    Verze: 2.0 (20060125 91648B)");
    std::printf("    Sireno pod licenci MIT, bez jakekoli zaruky\n\n");
}

// Three columns padded with spaces: the name at 1, the meaning at 9, the value at 42.
void print_parameters(const char* fic, const char* foc)
{
    write_line("Parametry:");
    write_line("nazev   vyznam                           aktualni hodnota");
    write_line("------------------------------------------------------------------------");
    std::printf("fic     jmeno vstupnich souboru          %s\n", fic);
    std::printf("foc     referencni jmeno vystupnich      %s\n", foc);
    write_line("        souboru\n");
}

void print_usage() { write_line("  Pouziti: karvel -[parametr1] [argument1] -[parametr2] [argument2] ...\n"); }

void print_example_and_notes()
{
    write_line("  Priklad: karvel -fic a.num -foc out000.jpg\n");
    write_line("Poznamky:");
    write_line("Jmena vystupnich souboru JPG se odvijeji od zadaneho referencniho jmena; referencni jmeno "
               "musi obsahovat spojity retezec cifer (nejcasteji nul).");
}

} // namespace

void print_info(std::int32_t section, std::int32_t help, const char* fic, const char* foc)
{
    if (section == section_banner)
        print_banner();
    else if (section == section_parameters)
        print_parameters(fic, foc);

    if (help == help_usage)
        print_usage();
    else if (help == help_example)
        print_example_and_notes();
}
