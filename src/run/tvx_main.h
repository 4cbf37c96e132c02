// The DOS program's entry, called by the start-up code of whichever machine it runs on.
#pragma once

[[noreturn]] void tvx_main(int argc, char **argv);
