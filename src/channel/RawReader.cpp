/*
 * Runs the base reader's piece loop in steps of 16384 bytes.
 */
#include "channel/RawReader.h"

void RawReader::run() { runPieces(pieceSize); }
