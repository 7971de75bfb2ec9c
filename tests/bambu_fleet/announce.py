"""Multicasts one Bambu NOTIFY announcement from the given local address (run inside the
printer's network namespace)."""

import socket
import sys

serial, source = sys.argv[1], sys.argv[2]
datagram = (
    "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1990\r\nServer: UPnP/1.0\r\nLocation: " + source + "\r\n"
    "NT: urn:bambulab-com:device:3dprinter:1\r\nUSN: " + serial + "\r\nDevModel.bambu.com: C12\r\n"
    "DevName.bambu.com: Workshop\r\nDevConnect.bambu.com: lan\r\nDevBind.bambu.com: free\r\n"
    "DevVersion.bambu.com: 01.07.00.00\r\n\r\n").encode()
sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.bind((source, 0))
sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(source))
sock.sendto(datagram, ("239.255.255.250", 2021))
