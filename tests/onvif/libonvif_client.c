// SPDX-License-Identifier: MIT
// Drives a device with Debian's libonvif for the tests: its address, user
// and password as arguments, then one command a line on stdin, each
// answered with one line on stdout: "ok ..." or "error <the library's
// last error>".
#include <onvif.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

// The library keeps one nonce for a second and writes its created time to
// the millisecond: two calls within one millisecond would send the same
// token, which the device refuses as replayed.
static void Pace(void)
{
    usleep(2000);
}

static void Answer(int failed, struct OnvifData* data, const char* text)
{
    if (failed)
        printf("error %s\n", data->last_error);
    else
        printf("ok %s\n", text);
    fflush(stdout);
}

int main(int argc, char** argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: %s DEVICE_SERVICE_URL USER PASSWORD\n", argv[0]);
        return 2;
    }
    struct OnvifData* data = calloc(1, sizeof *data);
    snprintf(data->xaddrs, sizeof data->xaddrs, "%s", argv[1]);
    // As discovery leaves it: the request line made from the address.
    snprintf(data->device_service, sizeof data->device_service, "%s", argv[1]);
    extractOnvifService(data->device_service, true);
    snprintf(data->username, sizeof data->username, "%s", argv[2]);
    snprintf(data->password, sizeof data->password, "%s", argv[3]);
    char line[512];
    while (fgets(line, sizeof line, stdin) != NULL) {
        line[strcspn(line, "\r\n")] = '\0';
        char name[128] = "";
        float x = 0;
        float y = 0;
        char text[1200] = "";
        Pace();
        if (strcmp(line, "time") == 0) {
            Answer(getTimeOffset(data) != 0, data, "");
        } else if (strcmp(line, "capabilities") == 0) {
            // The services as request lines ("POST /onvif/... HTTP/1.1").
            const int failed = getCapabilities(data);
            snprintf(text, sizeof text, "%s%s", strstr(data->media_service, "/onvif/media_service") ? "media " : "",
                     strstr(data->ptz_service, "/onvif/ptz_service") ? "ptz" : "");
            Answer(failed != 0, data, text);
        } else if (strcmp(line, "profile") == 0) {
            int failed = getProfileToken(data, 0);
            Pace();
            if (failed == 0)
                failed = getProfile(data);
            snprintf(text, sizeof text, "%s %dx%d", data->profileToken, data->width, data->height);
            Answer(failed != 0, data, text);
        } else if (strcmp(line, "stream") == 0) {
            const int failed = getStreamUri(data);
            Answer(failed != 0, data, data->stream_uri);
        } else if (sscanf(line, "continuous %f %f", &x, &y) == 2) {
            Answer(continuousMove(x, y, 0, data) != 0, data, "");
        } else if (strcmp(line, "stop") == 0) {
            Answer(moveStop(PAN_TILT_STOP, data) != 0, data, "");
        } else if (sscanf(line, "setpreset %127s", name) == 1) {
            Answer(setPreset(name, data) != 0, data, "");
        } else if (sscanf(line, "gotopreset %127s", name) == 1) {
            Answer(gotoPreset(name, data) != 0, data, "");
        } else {
            printf("error unknown command\n");
            fflush(stdout);
        }
    }
    free(data);
    return 0;
}
