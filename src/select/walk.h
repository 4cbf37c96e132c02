// /G and /GS: a source pass in every directory of a tree, depth first, pre-order.
#pragma once

// How a walk begins and ends. main asks for the whole drive (/G) or the current directory
// down (/GS); every level below the first walks from where it is and stays there.
struct walk_options {
    int from_root;       // change to the drive's root first (/G)
    int include_hidden;  // enter hidden directories too
    int return_at_end;   // a walk from the root goes back to where it began
};

void walk_tree(void (*routine)(char **argv), walk_options options, char **argv);
