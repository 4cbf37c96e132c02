// /G and /GS: a source pass in every directory of a tree, depth first, pre-order.
#pragma once

void walk_tree(void (*routine)(char **argv), int from_root, int include_hidden, int return_at_end,
               char **argv);
