#include "channel/MpegReader.h"

#include "core/Services.h"

void MpegReader::run()
{
    waitForListener();
    services().sleep(startDelay);
    runPieces(pieceSize);
}
