#!/usr/bin/env python3
"""Writes public/data/sat_meta.json and public/data/transmitters.json from the
tables below. The facts come from public sources listed in SOURCES.md beside
this script; edit the tables, then run this script."""
import json, os

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, '..', 'public', 'data')

# norad, name, other names, operator, launched, deployed, countries, website
SATS = [
    (7530, 'OSCAR 7', 'AO-7', 'AMSAT-NA', '1974-11-15', None, 'US', 'https://www.amsat.org/'),
    (14129, 'OSCAR 10', 'AO-10\nPhase 3B', 'AMSAT', '1983-06-16', None, 'DE,US', 'https://www.amsat.org/'),
    (14781, 'UOSAT 2', 'UO-11', 'University of Surrey', '1984-03-01', None, 'GB', 'https://www.surrey.ac.uk/surrey-space-centre'),
    (20442, 'LUSAT', 'LO-19', 'AMSAT-LU', '1990-01-22', None, 'AR', ''),
    (22825, 'EYESAT A', 'AO-27', 'AMRAD', '1993-09-26', None, 'US', ''),
    (23439, 'RADIO ROSTO', 'RS-15', 'ROSTO', '1994-12-26', None, 'RU', ''),
    (24278, 'JAS-2', 'FO-29', 'JARL', '1996-08-17', None, 'JP', 'https://www.jarl.org/'),
    (25338, 'NOAA 15', 'NOAA-K', 'NOAA', '1998-05-13', None, 'US', 'https://www.ospo.noaa.gov/'),
    (25544, 'ISS (ZARYA)', 'ISS\nZarya', 'NASA, Roscosmos, ESA, JAXA, CSA', '1998-11-20', None, 'US,RU,JP,CA', 'https://www.ariss.org/'),
    (26931, 'PCSAT', 'NO-44', 'US Naval Academy', '2001-09-30', None, 'US', ''),
    (27607, 'SAUDISAT 1C', 'SO-50', 'KACST', '2002-12-20', None, 'SA', ''),
    (27844, 'CUTE-1', 'CO-55', 'Tokyo Institute of Technology', '2003-06-30', None, 'JP', ''),
    (27848, 'CUBESAT XI-IV', 'CO-57', 'University of Tokyo', '2003-06-30', None, 'JP', ''),
    (28654, 'NOAA 18', 'NOAA-N', 'NOAA', '2005-05-20', None, 'US', 'https://www.ospo.noaa.gov/'),
    (28895, 'CUBESAT XI-V', 'CO-58', 'University of Tokyo', '2005-10-27', None, 'JP', ''),
    (32785, 'CUTE-1.7+APD II', 'CO-65', 'Tokyo Institute of Technology', '2008-04-28', None, 'JP', ''),
    (32791, 'SEEDS II', 'CO-66', 'Nihon University', '2008-04-28', None, 'JP', ''),
    (33591, 'NOAA 19', 'NOAA-N PRIME', 'NOAA', '2009-02-06', None, 'US', 'https://www.ospo.noaa.gov/'),
    (35932, 'SWISSCUBE', '', 'EPFL', '2009-09-23', None, 'CH', 'https://swisscube.epfl.ch/'),
    (35933, 'BEESAT-1', '', 'TU Berlin', '2009-09-23', None, 'DE', ''),
    (36086, 'ISS (POISK)', 'Poisk\nMRM-2', 'Roscosmos', '2009-11-10', None, 'RU', ''),
    (36122, 'XW-1', 'HO-68\nXiwang-1', 'CAMSAT', '2009-12-15', None, 'CN', ''),
    (37849, 'SUOMI NPP', 'NPP', 'NOAA, NASA', '2011-10-28', None, 'US', ''),
    (38771, 'METOP-B', '', 'EUMETSAT', '2012-09-17', None, 'EU', 'https://www.eumetsat.int/'),
    (39090, 'STRAND-1', '', 'SSTL', '2013-02-25', None, 'GB', ''),
    (39417, 'ZACUBE-1', 'TshepisoSAT', 'CPUT', '2013-11-21', None, 'ZA', ''),
    (39444, 'FUNCUBE-1', 'AO-73', 'AMSAT-UK, AMSAT-NL', '2013-11-21', None, 'GB,NL', 'https://funcube.org.uk/'),
    (40069, 'METEOR-M 2', '', 'Roscosmos', '2014-07-08', None, 'RU', ''),
    (40908, 'LILACSAT-2', 'CAS-3H', 'Harbin Institute of Technology', '2015-09-19', None, 'CN', ''),
    (40967, 'FOX-1A', 'AO-85', 'AMSAT-NA', '2015-10-08', None, 'US', 'https://www.amsat.org/'),
    (43013, 'NOAA 20', 'JPSS-1', 'NOAA', '2017-11-18', None, 'US', ''),
    (43017, 'RADFXSAT', 'AO-91\nFox-1B', 'AMSAT-NA, Vanderbilt University', '2017-11-18', None, 'US', 'https://www.amsat.org/'),
    (43137, 'FOX-1D', 'AO-92', 'AMSAT-NA', '2018-01-12', None, 'US', 'https://www.amsat.org/'),
    (43678, 'DIWATA-2B', 'PO-101', 'PHL-Microsat', '2018-10-29', None, 'PH', ''),
    (43689, 'METOP-C', '', 'EUMETSAT', '2018-11-07', None, 'EU', 'https://www.eumetsat.int/'),
    (43700, "ES'HAIL 2", 'QO-100\nEs-hail 2', "Es'hailSat, QARS, AMSAT-DL", '2018-11-15', None, 'QA', 'https://amsat-dl.org/'),
    (43770, 'FOX-1CLIFF', 'AO-95\nFox-1C', 'AMSAT-NA', '2018-12-03', None, 'US', 'https://www.amsat.org/'),
    (43803, 'JY1SAT', 'JO-97', 'Crown Prince Foundation', '2018-12-03', None, 'JO', ''),
    (44909, 'RS-44', 'DOSAAF-85', 'DOSAAF', '2019-12-26', None, 'RU', ''),
    (48274, 'CSS (TIANHE)', 'Tianhe\nTiangong', 'CMSA', '2021-04-29', None, 'CN', ''),
    (49044, 'ISS (NAUKA)', 'Nauka\nMLM', 'Roscosmos', '2021-07-21', None, 'RU', ''),
    (50466, 'XW-3', 'CAS-9\nHO-113', 'CAMSAT', '2021-12-26', None, 'CN', ''),
    (53106, 'GREENCUBE', 'IO-117', 'Sapienza University of Rome', '2022-07-13', None, 'IT', ''),
    (54234, 'NOAA 21', 'JPSS-2', 'NOAA', '2022-11-10', None, 'US', ''),
    (57166, 'METEOR-M2 3', '', 'Roscosmos', '2023-06-27', None, 'RU', ''),
    (59051, 'METEOR-M2 4', '', 'Roscosmos', '2024-02-29', None, 'RU', ''),
]

M = 1_000_000
def f(x):
    return None if x is None else int(round(x * M))

# norad, description, type, mode, uplink mode, down lo, down hi, up lo, up hi, invert, baud, service (MHz)
TXS = [
    (7530, 'Mode A transponder', 'Transponder', 'USB', 'LSB', 29.400, 29.500, 145.850, 145.950, False, None, 'Amateur'),
    (7530, 'Mode B transponder', 'Transponder', 'USB', 'LSB', 145.925, 145.975, 432.125, 432.175, True, None, 'Amateur'),
    (7530, 'Mode B CW beacon', 'Transmitter', 'CW', None, 145.9775, None, None, None, False, None, 'Amateur'),
    (7530, 'Mode A CW beacon', 'Transmitter', 'CW', None, 29.502, None, None, None, False, None, 'Amateur'),
    (14129, 'Transponder beacon', 'Transmitter', 'CW', None, 145.810, None, None, None, False, None, 'Amateur'),
    (14781, 'Telemetry beacon', 'Transmitter', 'AFSK', None, 145.826, None, None, None, False, 1200, 'Amateur'),
    (20442, 'CW beacon', 'Transmitter', 'CW', None, 437.125, None, None, None, False, None, 'Amateur'),
    (22825, 'FM repeater', 'Transceiver', 'FM', 'FM', 436.795, None, 145.850, None, False, None, 'Amateur'),
    (23439, 'Mode A transponder', 'Transponder', 'USB', 'USB', 29.354, 29.394, 145.858, 145.898, False, None, 'Amateur'),
    (24278, 'Linear transponder', 'Transponder', 'USB', 'LSB', 435.800, 435.900, 145.900, 146.000, True, None, 'Amateur'),
    (24278, 'CW beacon', 'Transmitter', 'CW', None, 435.795, None, None, None, False, None, 'Amateur'),
    (25338, 'APT', 'Transmitter', 'APT', None, 137.620, None, None, None, False, None, 'Meteorological'),
    (25338, 'HRPT', 'Transmitter', 'AHRPT', None, 1702.5, None, None, None, False, None, 'Meteorological'),
    (25544, 'APRS digipeater', 'Transceiver', 'AFSK', 'AFSK', 145.825, None, 145.825, None, False, 1200, 'Amateur'),
    (25544, 'Mode U/V FM repeater 67 Hz CTCSS', 'Transceiver', 'FM', 'FM', 437.800, None, 145.990, None, False, None, 'Amateur'),
    (25544, 'SSTV', 'Transmitter', 'FM', None, 145.800, None, None, None, False, None, 'Amateur'),
    (25544, 'Mode V/V FM (crew R1)', 'Transceiver', 'FM', 'FM', 145.800, None, 144.490, None, False, None, 'Amateur'),
    (25544, 'Soyuz/TsUP service voice', 'Transmitter', 'FM', None, 143.625, None, None, None, False, None, 'Unknown'),
    (25544, 'Service voice backup VHF-2', 'Transmitter', 'FM', None, 130.167, None, None, None, False, None, 'Unknown'),
    (25544, 'Spacesuit radio (EVA)', 'Transmitter', 'FM', None, 121.125, 121.750, None, None, False, None, 'Unknown'),
    (26931, 'APRS digipeater', 'Transceiver', 'AFSK', 'AFSK', 145.825, None, 145.825, None, False, 1200, 'Amateur'),
    (27607, 'FM repeater 67.0 Hz CTCSS', 'Transceiver', 'FM', 'FM', 436.795, None, 145.850, None, False, None, 'Amateur'),
    (27844, 'CW beacon', 'Transmitter', 'CW', None, 436.8375, None, None, None, False, None, 'Amateur'),
    (27848, 'CW beacon', 'Transmitter', 'CW', None, 436.8475, None, None, None, False, None, 'Amateur'),
    (27848, 'Telemetry', 'Transmitter', 'AFSK', None, 437.490, None, None, None, False, 1200, 'Amateur'),
    (28654, 'APT', 'Transmitter', 'APT', None, 137.9125, None, None, None, False, None, 'Meteorological'),
    (28654, 'HRPT', 'Transmitter', 'AHRPT', None, 1707.0, None, None, None, False, None, 'Meteorological'),
    (28895, 'CW beacon', 'Transmitter', 'CW', None, 437.465, None, None, None, False, None, 'Amateur'),
    (32785, 'CW beacon', 'Transmitter', 'CW', None, 437.275, None, None, None, False, None, 'Amateur'),
    (32785, 'Telemetry', 'Transmitter', 'GMSK', None, 437.275, None, None, None, False, 9600, 'Amateur'),
    (32791, 'CW beacon', 'Transmitter', 'CW', None, 437.485, None, None, None, False, None, 'Amateur'),
    (33591, 'APT', 'Transmitter', 'APT', None, 137.100, None, None, None, False, None, 'Meteorological'),
    (33591, 'HRPT', 'Transmitter', 'AHRPT', None, 1698.0, None, None, None, False, None, 'Meteorological'),
    (35932, 'CW beacon', 'Transmitter', 'CW', None, 437.505, None, None, None, False, None, 'Amateur'),
    (35932, 'Telemetry', 'Transmitter', 'FSK', None, 437.505, None, None, None, False, 1200, 'Amateur'),
    (35933, 'Telemetry', 'Transmitter', 'GMSK', None, 436.000, None, None, None, False, 4800, 'Amateur'),
    (36086, 'APRS digipeater', 'Transceiver', 'AFSK', 'AFSK', 145.825, None, 145.825, None, False, 1200, 'Amateur'),
    (36122, 'CW beacon', 'Transmitter', 'CW', None, 435.790, None, None, None, False, None, 'Amateur'),
    (38771, 'AHRPT', 'Transmitter', 'AHRPT', None, 1701.3, None, None, None, False, None, 'Meteorological'),
    (39090, 'Telemetry', 'Transmitter', 'GMSK', None, 437.568, None, None, None, False, 9600, 'Amateur'),
    (39417, 'HF beacon', 'Transmitter', 'CW', None, 14.099, None, None, None, False, None, 'Amateur'),
    (39417, 'Telemetry', 'Transmitter', 'GMSK', None, 437.345, None, None, None, False, 9600, 'Amateur'),
    (39444, 'Telemetry', 'Transmitter', 'BPSK', None, 145.935, None, None, None, False, 1200, 'Amateur'),
    (39444, 'Linear transponder', 'Transponder', 'USB', 'LSB', 145.950, 145.970, 435.130, 435.150, True, None, 'Amateur'),
    (40069, 'LRPT', 'Transmitter', 'LRPT', None, 137.900, None, None, None, False, None, 'Meteorological'),
    (40908, 'Telemetry', 'Transmitter', 'GMSK', None, 437.225, None, None, None, False, 9600, 'Amateur'),
    (40908, 'FM repeater', 'Transceiver', 'FM', 'FM', 437.200, None, 144.350, None, False, None, 'Amateur'),
    (40967, 'FM repeater 67.0 Hz CTCSS', 'Transceiver', 'FM', 'FM', 145.980, None, 435.170, None, False, None, 'Amateur'),
    (40967, 'DUV telemetry', 'Transmitter', 'DUV', None, 145.980, None, None, None, False, 200, 'Amateur'),
    (43013, 'HRD', 'Transmitter', 'QPSK', None, 7812.0, None, None, None, False, None, 'Meteorological'),
    (43017, 'FM repeater 67.0 Hz CTCSS', 'Transceiver', 'FM', 'FM', 145.960, None, 435.250, None, False, None, 'Amateur'),
    (43017, 'DUV telemetry', 'Transmitter', 'DUV', None, 145.960, None, None, None, False, 200, 'Amateur'),
    (43137, 'FM repeater 67.0 Hz CTCSS', 'Transceiver', 'FM', 'FM', 145.880, None, 435.350, None, False, None, 'Amateur'),
    (43678, 'FM repeater', 'Transceiver', 'FM', 'FM', 145.900, None, 437.500, None, False, None, 'Amateur'),
    (43689, 'AHRPT', 'Transmitter', 'AHRPT', None, 1701.3, None, None, None, False, None, 'Meteorological'),
    (43700, 'Narrowband transponder', 'Transponder', 'USB', 'USB', 10489.550, 10489.800, 2400.050, 2400.300, False, None, 'Amateur'),
    (43700, 'Narrowband CW beacon', 'Transmitter', 'CW', None, 10489.500, None, None, None, False, None, 'Amateur'),
    (43700, 'Wideband DVB-S2 transponder', 'Transponder', 'DVB-S2', 'DVB-S2', 10491.000, 10499.000, 2401.500, 2409.500, False, None, 'Amateur'),
    (43770, 'FM repeater', 'Transceiver', 'FM', 'FM', 145.920, None, 435.300, None, False, None, 'Amateur'),
    (43803, 'Telemetry', 'Transmitter', 'BPSK', None, 145.840, None, None, None, False, 1200, 'Amateur'),
    (43803, 'Linear transponder', 'Transponder', 'USB', 'LSB', 145.855, 145.875, 435.100, 435.120, True, None, 'Amateur'),
    (44909, 'Linear transponder', 'Transponder', 'USB', 'LSB', 435.610, 435.670, 145.935, 145.995, True, None, 'Amateur'),
    (44909, 'CW beacon', 'Transmitter', 'CW', None, 435.605, None, None, None, False, None, 'Amateur'),
    (49044, 'APRS digipeater', 'Transceiver', 'AFSK', 'AFSK', 145.825, None, 145.825, None, False, 1200, 'Amateur'),
    (50466, 'Linear transponder', 'Transponder', 'USB', 'LSB', 435.180, 435.210, 145.870, 145.900, True, None, 'Amateur'),
    (50466, 'CW beacon', 'Transmitter', 'CW', None, 435.575, None, None, None, False, None, 'Amateur'),
    (53106, 'Digipeater', 'Transceiver', 'BPSK', 'BPSK', 435.310, None, 435.310, None, False, 1200, 'Amateur'),
    (57166, 'LRPT', 'Transmitter', 'LRPT', None, 137.900, None, None, None, False, None, 'Meteorological'),
    (59051, 'LRPT', 'Transmitter', 'LRPT', None, 137.900, None, None, None, False, None, 'Meteorological'),
]

def main():
    meta = [{
        'norad_cat_id': n, 'name': name, 'names': names, 'operator': op or 'None', 'launched': launched,
        'deployed': deployed, 'countries': cc, 'website': web, 'status': 'in orbit',
    } for (n, name, names, op, launched, deployed, cc, web) in sorted(SATS)]
    txs = [{
        'norad_cat_id': n, 'description': d, 'type': ty, 'mode': mode, 'uplink_mode': umode,
        'downlink_low': f(dl), 'downlink_high': f(dh if dh is not None else dl), 'uplink_low': f(ul),
        'uplink_high': f(uh if uh is not None else ul), 'invert': inv, 'baud': baud, 'service': svc,
    } for (n, d, ty, mode, umode, dl, dh, ul, uh, inv, baud, svc) in sorted(TXS, key=lambda t: t[0])]
    os.makedirs(OUT, exist_ok=True)
    for name, data in (('sat_meta.json', meta), ('transmitters.json', txs)):
        with open(os.path.join(OUT, name), 'w', encoding='utf-8') as fh:
            json.dump(data, fh, ensure_ascii=False, indent=1)
            fh.write('\n')

if __name__ == '__main__':
    main()
