// How the process's heap gives memory back.
#pragma once

namespace velmora::platform {

// Called once at the start of the process, before its threads: blocks of 128 KiB and more (the
// sessions' pictures, encoder input and queues) get mappings of their own and go back to the
// system when freed, instead of staying in a heap that does not shrink.
void keep_large_blocks_out_of_heap();

// Gives the free memory at the top of each heap and the free pages inside them back to the
// system (glibc's malloc_trim). Takes a few milliseconds: not under a lock.
void return_free_heap();

}  // namespace velmora::platform
