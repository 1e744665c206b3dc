/* The shared library is built from the internal archive; this unit only gives the target a source. */
