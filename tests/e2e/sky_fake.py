#!/usr/bin/env python3
"""Loopback stand-in for the orbit source: the ISS with an element set of
today's epoch in the "stations" and "amateur" groups, NOAA 19 in "weather".
Also the site's shared-spot feed ("/api/v1/dx") with two spots of now.
Prints its port."""
import datetime, http.server, json, sys, time


def checksum(line):
    return str(sum(int(c) if c.isdigit() else 1 if c == '-' else 0 for c in line) % 10)


def tle(now, name, num, intl, incl, raan, ecc, argp, ma, mm):
    start = datetime.datetime(now.year, 1, 1, tzinfo=datetime.timezone.utc)
    day = (now - start).total_seconds() / 86400 + 1
    epoch = f'{now.year % 100:02d}{day:012.8f}'
    l1 = f'1 {num}U {intl:<8} {epoch}  .00016717  00000-0  30074-3 0  999'
    l2 = f'2 {num} {incl:8.4f} {raan:8.4f} {ecc} {argp:8.4f} {ma:8.4f} {mm:11.8f} 4321'
    assert len(l1) == 68 and len(l2) == 68, (len(l1), len(l2))
    return f'{name}\n{l1}{checksum(l1)}\n{l2}{checksum(l2)}\n'


def group(path, now):
    if 'GROUP=stations' in path or 'GROUP=amateur' in path:
        return tle(now, 'ISS (ZARYA)', 25544, '98067A', 51.6416, 247.4627, '0006703', 130.5360, 325.0288, 15.49815001)
    if 'GROUP=weather' in path:
        return tle(now, 'NOAA 19', 33591, '09005A', 99.1900, 300.1234, '0013500', 200.1000, 160.0000, 14.12912345)
    return ''


def dx_feed():
    now = int(time.time())
    common = {'utc': time.strftime('%H:%M', time.gmtime(now)), 'spotters': ['OK1TST'], 'spotter': 'OK1TST',
              'spotter_cont': 'EU', 'n': 1}
    rows = [
        dict(common, id=2, ts=now - 30, khz=14075.9, call='JA1ZZ', grid='PM95', entity='Japan', cont='AS', band='20m',
             mode='FT8', snr=-7, receiver='kiwi.example.org:8073', rx_name='Twente', rx_loc='Enschede', rx_lat=52.2, rx_lon=6.9),
        dict(common, id=1, ts=now - 90, khz=14080.0, call='W1AW', grid='FN31', entity='United States', cont='NA', band='20m',
             mode='CW', snr=12, receiver='rig', rx_name='', rx_loc=''),
    ]
    return json.dumps({'rows': rows, 'last': 2})


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path.startswith('/api/v1/dx'):
            body, kind = dx_feed(), 'application/json'
        elif self.path.startswith('/NORAD/'):
            body, kind = group(self.path, datetime.datetime.now(datetime.timezone.utc)), 'text/plain'
        else:
            self.send_error(404)
            return
        data = body.encode()
        self.send_response(200)
        self.send_header('content-type', kind)
        self.send_header('content-length', str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_POST(self):
        # The site's check-in: taken and answered empty.
        self.rfile.read(int(self.headers.get('content-length') or 0))
        data = b'{}'
        self.send_response(200)
        self.send_header('content-type', 'application/json')
        self.send_header('content-length', str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


server = http.server.HTTPServer(('127.0.0.1', 0), Handler)
print(server.server_address[1], flush=True)
sys.stdout.close()
server.serve_forever()
