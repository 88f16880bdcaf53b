/*
 * Holds back reading until a listener arrives, then streams pieces.
 */
#include "channel/MpegReader.h"

#include "channel/ChannelFeed.h"


void MpegReader::run()
{
    waitForListener();
    ch.sleep(startDelay);
    runPieces(pieceSize);
}
