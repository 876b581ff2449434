#include "tests/TestPki.h"

#include <openssl/pem.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <cstdlib>
#include <stdexcept>

namespace tmrk::test {
namespace {

// Fixed RSA-2048 keys for tests only; they protect nothing.
const char* const kPooledKeyPem[kPooledKeys] = {
    "-----BEGIN PRIVATE KEY-----\n"
    "MIIEvgIBADANBgkqhkiG9w0BAQEFAASCBKgwggSkAgEAAoIBAQC9xlZOUVMhTyJV\n"
    "YHQWS+GaIAUY7zuXhCfVf20fkIUuOfk+1B5qyu81InIW044Ckxgw3zQze3mi4wWT\n"
    "Ajytoj9B3cWI2fWz5vyAb/HC0zbfWlDCVC+sj032oHVjLjfZn2NJOxc6I8mrvZU/\n"
    "TfXN1e2gWsTRky5w/QoHdB8w4cEJND5AxGaoj1McF3xltsqkT1N1fVa/0m/TPyV+\n"
    "6H1NEyUqAVdAdsCl5RgczFFsuI1S6RQWOCkeBJR69Utea+9W1/PCcYkJRxmudOBX\n"
    "2+8JELAzEt1ljtht7CfdqqBy09ME7pq/BVnpdRJWs1snpkqboluKgOxaAShCOMNq\n"
    "KItirOuhAgMBAAECggEAAoFEhL+A73fPACWgGKZ/I4i8Sn1HagdE+5XlUckngeIC\n"
    "5Mn53g7gUBEspHmdxnHMvCHpG2wcAZr5qQxqsr/JUhgwXh9i5XFVSEh5/mhpcTKs\n"
    "7di8wZxJYxnQfNr4gqFOhyIeGw7Lf95mcr3HoqQ6EQ+bqRjGUFhdtlYZfoyfTrzV\n"
    "hR1Q7dWPB2mqpRwF9HP8ppt3fXvyfNGkok9ER6q8dLnp8GwWcDOqE0inohWHvc4M\n"
    "qGvA6kDgG4ygiEqru7/+i0QfD+ruali0MD1Zvz7q4MCmYs0904XLZRT+XE3EadJT\n"
    "fN6BLUWAOLOgo4IV/6y/PkRBfcF5fggQlw8r8QCTgQKBgQDxLPk97VOS7hbp6PB8\n"
    "IzI5LCEc8Y/G4A7cJETbEWhvIowkrfsA7S3cj8vVoedBcfvvI8sMK39o04Pdc+Wf\n"
    "y2xKJjYvjwpQE2J340i24bTyKFto4ss/cdodtz7TIfa1uVFGCpa9DT+K8JS51NZx\n"
    "aECdz3KOFJIE8IVIfgkYh5rMYQKBgQDJcIr8AEggvG+RF660m6diIh1K9z8/IYAX\n"
    "WwBhy4Dyvk796GNpquM1IS1qdwnx8gqVBYpBZoOCkcn/+5dy6dkbhc2SizyromXe\n"
    "fl3FP3vQfMDY0+LDGGhBHnuA4JfzMPJgGI1NVtIKzpKu0n7orbIS9IXUguMgItWb\n"
    "GvNffqRnQQKBgQDw4oynb83TqX61bvYT50uYkx0XvaZvawcslgU4EXEP35++Ww+j\n"
    "Y0I1VGKxJB7I3UJXHpcFtsRxPSIuJD4rlpC4luX0JpiUVmg5eof8Mf/7BpgWcL+0\n"
    "xNCocYiMdRXneAtXO+hHN15KNfU2jwEJEKnJdZPjmWQnDtzxBQGswHS6wQKBgCs4\n"
    "2LmFnfRYOmAZgsUB+QJXa42gS5PSLlfUkNpq/foX138nk90ia6oEumfzrtCZLKgZ\n"
    "DjdGNcWYXo1sgGyJvKnpJdjhw1zYdZ8t4hTmsDxl6EMeA7P00rnWPo3CoxftUrRH\n"
    "0Fnd3Sewd0zHoa9vRZxHl0en5fAJSWgEel/tHn2BAoGBAL4AeaYsxgOVLrIu/vWQ\n"
    "3OScv2EDfKzgcPN0dEvIR9GwzWLtXMOjT56Lmz8H/K54FoPWvgaDI2F9XbZ4F5Ch\n"
    "wW4VVYgCgWxEy8OUPeAx5lXnE2PB+SkTttwE58XKjLpkC8UZtJxxrkU+2E5g7uTQ\n"
    "zoNCl3witx3fC6Fn9lQ5/ul7\n"
    "-----END PRIVATE KEY-----\n",
    "-----BEGIN PRIVATE KEY-----\n"
    "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQCqA8ZJShllrxsr\n"
    "QXgA+/LwKnaQ+7xTKpq53MIcGFJDqsbs+uhk2qka1fLi0UP/tNK7qGMSnxBZnpu2\n"
    "uIysJLmdi7h+fl/POB7XJuCdq5ZtSWztRO0iIKqCUEJS5x7FjB4U9v/xRk4LgN64\n"
    "SKevCojieHpgKpJF/w6xFuKvCpgDCeh1KjXLoKPrxj0OUsVXZ6ZHrBYgAgXfCfb9\n"
    "dZHgkKpVUKsl1cfvO4LTOKvsicKUnoPab+cwbX8GcnKbdbOUuDbGnpSxILyqmIOQ\n"
    "sHHYoY++wA8V0vnEYP7ckSNpr8kHA+m9RvEkxdYa//VvqNb7XdKv1lbVatW4/Uph\n"
    "m2Qp2PfTAgMBAAECggEADsltQYqUUue78TMsgMlpA8JttYZvhrw54Nh2eYMUBJah\n"
    "3pKkC8GI27CoA1o4E9FiUrf+hewXu/Ozj1zVv1MiYbV5QmczZg53gDb9ajk2SCMO\n"
    "ukQ4a7NzoQnh+tvnLT9WjnQ9Jnr65r06ocSP8QV1ilz4J80ME9JvMK/Q33CIcBsU\n"
    "DbnA2fJy8MPkaHDfh76ANvVvaunlBHUxZXJ1aYzU1qUXK2SBjCpYxkaDM6gUHjOW\n"
    "ODAhg90HNFYJmCkhy83gzp7ltonRuq6pjTX5ljqoad92lUl9jqCs3e7GM+o/zCTR\n"
    "DK1olRkze2cJNSdyyD64ZU8pCNvEZJG82XObDB8mQQKBgQDlGVL9XMUpGBYFABoF\n"
    "HwwfT50+lJ1C3OdkW6pB19jVZBmOszSuFmEC4xKLwPan5ynQfAUHDEkmtFKFLTr2\n"
    "1nYvTXtj+t9az065negVtQxil2/cwiZ4OACgcBVKo9yO+uKDu7Rnsoikn0ObOeGk\n"
    "QhauBn0FBtSP/PtgtTk0aTWwaQKBgQC9+mPFHJwGFxv0rBNimGDrJctd6Aia10d/\n"
    "Sn3BZGsDrK6tCyp9ha5DjEvJH2QL2AvERBVJPHXEloPnw0K7zYrwdKjVkLrQI31W\n"
    "cI7tG07QnEU3rsCtvJoPFNTEWgPssNdUVVuv9U2D6klZe6HVf+cAjPv59SzxGsQ6\n"
    "u0YjjHDe2wKBgQCM9wEWfm+eMoDSANcB0bG+zlj9uanuC0ihermPHAYCfz4ujNvc\n"
    "Rk7Y3Ol7bncWpukWrEjXplqYYxnncgY2/Yzo3C8RPLsUADz7f0rfmHAPdgjRd/D9\n"
    "xc+06GJhc+PxYjPgRK3jpHnpeUm7CGlrjXKxD7L7VdGS62GthrS1KAtuCQKBgBMU\n"
    "cKy9QNZDv+UE2zWNxD4Zn6EgyqxybpXUL2ka4ryNvUVX176fjG7wSjQ62NtvqU7e\n"
    "35xpXBKQY1MFg1BFRmz76nD4hiqdRdtGlrQth+7fovwCqwtH49kb6HqH59j/scCg\n"
    "igLUCiLzhsZb6lb874BYqH3kJ81XONoFMPglBLj9AoGAbp6KMNytwHACj8vhlw7E\n"
    "ClGsPlfoJZGrBtrodSX8RCsuN3Mow3SQYNILKGGZAnQQJ30t82WJsI3C/xyrVjG+\n"
    "Z7AnCVj8TyLGQn3MolomoXMgkOjm26RbjlGQf0opIkbn0xftDXm7BMYGbv2SO20E\n"
    "sdbezViY22FMS2i4kMNpGtI=\n"
    "-----END PRIVATE KEY-----\n",
    "-----BEGIN PRIVATE KEY-----\n"
    "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQCxpnRd13D1O6OZ\n"
    "nATYPXetfBzMTbjchFJV7rfBvk3H5dV/v/23LRnznrhuBW2ndUKjXIhzklNVlZ2x\n"
    "41dkveNQib0RnERdZPw1c/U4XVAw1p3rFgSyCqC2dPWyyH3gmXG4GDmdnFVHqyjw\n"
    "pfinVMbCqo7Hz975n4q3u6rd/vwQjbkNsQddlySoozf6fNq5L0Pi4dhkg3IYTKo1\n"
    "W029i5BeljX+6Uu/Nfmxs3Ixwth4Fr29DhoAEFmObCge9bhNL8KmllYCGfUePpht\n"
    "i8BOyBO5GTXPDT7LJo9R4eYu/2+Urg9pidMpzYeY9Hmy7GJVwU+lRHkHvNj+1B+c\n"
    "C/sbVOf9AgMBAAECggEAGtma7GUHylTbfvfFBq7RpAumaZ2Uo2WvcRP9u39pD521\n"
    "9VM+BF3BdqAGZYCWCHGRYxH1AKy8wip1FWIUPyJxFSbgR+Vbstb0xJp0VXLLEDqb\n"
    "zyB6kLNJA5KtYPprBhODC81DhgYPIKAmtaqMKLRIPztajaomHAnoRClN47QqglC8\n"
    "df09UhxDoSFAPvLGmNDfN8XpLh9XmX7Cazy3SOlPDeXFC05DUz3eWZ8lTXQaMpAQ\n"
    "oAD1Dwrjd2jlx0ZXYknxBVhayIhEfcEgqnQofyJ+0CMXLTYvm8rab8T1qdtJxUvN\n"
    "lH4k8cBWDY/rlfNsozbOtGSmerrhx6G7R0rnrQ124QKBgQDs1vgyYuENszh7eDWc\n"
    "Rs3yHqlrqrLOUJFFguGcRbPTNhy6PpSdh/sgym3K5EbUhsQ22WRimdwMVT6dYFFV\n"
    "vbdmxGk9UKvRG2i9MuVBR6vA7moC2Ai80TB2//2hYtOwj0rTSq4TPQi9tzWTOU5k\n"
    "cx2ViUHixyFMOv2Aovf5pvnRoQKBgQDABaZ7BGai5gQ4KkAE5POJMzOS06jH/jrF\n"
    "pdpl0saIlzsaEZD0MM1q7V8gKEA5z+KexKju18zlY+p54gbyYkJQ09Dq2OGR25Lt\n"
    "OLQhcuWcc+MHgwkqGRENP6eCWG0Dnh21d7AbFRydU+9/bauLi0Jqqd0M72ZukkSA\n"
    "uI05tqTw3QKBgG/TkJ050smFNcYWnDmNtO/9SkFr98EyiWUoxx3iS2YOxsGpisJW\n"
    "0lxJOE30Ov1eJIdBXgSwYRXxqf7k24KAcXg0hPxOetHg/zNWNKj+DjqqV6PAHWAJ\n"
    "5bhKZpcs8ocLIWlieY7b4qSxPLqm9Dy5nd5dUJ6jJzW3JLr4N93I2WwBAoGBAJY6\n"
    "lXH/EnF1tW1fmLB7kxEPDtVbZNv6yW5igIhTK+InNyUBA0AYgk2aomadNwpD2w/N\n"
    "2kDqcrIwxnxO2pJ9T1a/MN7biTa866lOSJc2te7+N2tkGCJodA/CckIm/jrrVGDp\n"
    "38yAat+nkGNIoQJOlEqw1HFPRvtQ0elG+a5id469AoGAIjIQlbc8tTuvGOdUs1nb\n"
    "M3Hb9RG+RXPtrDHqmHasyq0ZQnRtANF7Q7OhqTI11fUuj7hKy8V5ezmLXls9EwGz\n"
    "deq9Km12BFuBGosNuMp9ojSuRa6dHlxMM5d5UjqtRoL5fMnsjwxxfAPR6xDcCciP\n"
    "ZXSIzLzoNlzxefkFFhSmccg=\n"
    "-----END PRIVATE KEY-----\n",
    "-----BEGIN PRIVATE KEY-----\n"
    "MIIEvAIBADANBgkqhkiG9w0BAQEFAASCBKYwggSiAgEAAoIBAQCm8dV/P3/p/j21\n"
    "Q6xWsNM4Z/C4hchcB7z22XXy9eCQ1vzNEsVWcdA3OvdXoLnC9THdZgS1CgkaHyMD\n"
    "hojVx8HiqnAXoYE7mWgdSe1A26FhC5cDkZFJf66aHro2HtEGUf4rwv9T5WMDUy22\n"
    "k88t8rqLmyFqGPvhMr6ZeuWc6v+xqaY3PcJWyHvu4XT6F1lEa7SrHDeniZNUfs3r\n"
    "O7t4nU0GUbs3mMA6oPql4sjGVR1yMQ/Ajo4g7wkonlFMtVCxOu9ahVUI6guXq1gG\n"
    "KC7kLevKXaX+Uedj0gQ42N/ZNuYoBb36y4Heiikefkt+ZuTX7q2ijGA2PVBjr2dF\n"
    "pDXKxCVTAgMBAAECggEAD769OQwfH02IOmFQjriMo0RCUtTjSbK9IrbtxeVksaRl\n"
    "IV5E2FtRnPPlwhD5lCaV9mCZzw1MQHdxUPLOUwNNCPi0K7ZivuFADYscYkKUnNd/\n"
    "/akr/7eYGxcMzu/nHOZ8x1nTxPDcfsLIi/Cy2I2NBH+0DhKfJuUnTshlgYA0b2f+\n"
    "q6Uyd8oFOgKwQMIO5caFE8hJF6SJkJ3JN74agjgOUkFOl+HFeZpYJvdLlEvNGtV/\n"
    "LN++cABdu7c+VcW6xE6aStB7Vb05YIngJ7iK1lZw6YuMekSgDPJ8XwYHBcYnmGIN\n"
    "iFKze3xZGuw+TgJWgHxJHL2gDjZSMD5FJ7qJzf8bMQKBgQDXAzkaMCni3px8WPGI\n"
    "DZrmG2kQJED4FadWGDf0ko9/uSlEDiy1IFQkKE7U+Cd1zVsyLYL9oRfFv024guqi\n"
    "+6jFTo2ngZshdtA3z8Mcwb2XoAOEsbhCHeYZgsvC+67bM+GK0iDG7uwD4duFFFiD\n"
    "tpaesTq2/3aXhZ9x9xn4PoNkWQKBgQDGxNway1trIWtv2er6Q/gTl2NubBBaa85n\n"
    "kRtKojBnhr5RwROvg4HnSwfGGQDoWk0FxnKDy3oV4/PHVzABFKZPQ3nYl+S3Rx1y\n"
    "kRHXKU1x8ew1L+TOAQW/feoSZR/HwKyhujKLoTjQfGdqKujgKgznGSG/6tfE+rQ+\n"
    "cx/GqIDRiwKBgHHM6+k3esPwLQUHknb/NG/8LAR2G8jytQm1cdBJzhe86eFyWylW\n"
    "vhIRH4BLA5+vHEiXnBAftlRcp4c0C3pOFoqvw/vXdkMk/pm7pjpPNMjO0W3nHm4o\n"
    "IwR3nN9LlMXCVOrDwsNn65U2cpiiJyM3fcrqZPg8iAk0mSqZra4dcC+pAoGAQVBo\n"
    "vwk5lf9aTVu/IdN5zf499wfda8jm/xMoc6LN4wbcvQKD1HWTFwyJlmea677YdmBa\n"
    "OsJ+8HiCH2uf44sEhyE2BZ0L08mzfHT89sWkpB+JrYR6W9LsL5tRcg/2nG3MjCwh\n"
    "9c3ZXHC0jqdg9F/882dHtseVdS2oUqkDtQSjp7cCgYARoWvUfMFLNTBdnmO0n4R6\n"
    "JEpfXHnRHPKDFq4yDdp5w5Kua2io5VhKRxVQtY5/EGp/r/eF1Ru1tJ9K/vYghNGo\n"
    "uASlJIMVoRotGTpBG9FWRMJTitH4kGjTPcTmeU78vfUyKr5uTWlPRixXtNd4ywQO\n"
    "kpSn75xwh28BU59H8wK61Q==\n"
    "-----END PRIVATE KEY-----\n",
    "-----BEGIN PRIVATE KEY-----\n"
    "MIIEvgIBADANBgkqhkiG9w0BAQEFAASCBKgwggSkAgEAAoIBAQC3WYRORR1BzPKo\n"
    "8RybHrhDxqNDIiO6IpuJ6XZqvlVMsXhiZMUDcfD45y5y5RBr+cnd095t9Mmj4YoC\n"
    "VXDReFTE0eh/rpm3n+31UqZhUGKLhgPwwBrgSB4kFMy1eufd0UlTFJEZwFXUy9RH\n"
    "6LuQqk+SDfwPDFbZLcTYMWWeJrV/jSCrLQ+JlSnfWWsChckrPPRKXsyZbolXM4IK\n"
    "VyYE5AbJq8JZIV45waIkyk3jO+cWVErrOwMWnJp6yskXi+R8VpAM5oTZl5sbVHPw\n"
    "PbfiK5ukN70kIyALyZ6kdbNvE0umlcublUi8IpkS9g/9tA5Yd6uGInnZi4x43CZQ\n"
    "W3NaoZtPAgMBAAECggEAN5io0lUJzJiZYloOawkTJdYXTnWNMNVqpZSJ6E9DrUhJ\n"
    "MUjOJr/HqqnrP0KvSpaJPD8Q/PWTqSJsR03iMlpTFgVygzkN+oy/yrpfojWOVDF0\n"
    "g221GJo1rYozErqskWnzWoJrh0v3mtmdyppLOdAy5Z5g9q0urpc+z7GW1zB0q7K6\n"
    "5uN8jB4Wa2bwXSnFjmpEIQ1mqVjpKbKhl0ib4hAYILPvReWDF1MhgK14zhBkKazW\n"
    "8nKHiww/jWZpJXblTDyBYGDEBLOgg2knOmEgGC+Z3PgyPR5IkJEJr3wjBMK/jLAP\n"
    "6ZKpaT+UFtDfOOkmM1lJ3heQMaomSmLJIEOrvtHRlQKBgQDyL1/gJLH7RjQ5dyXs\n"
    "WXdkB+2nQ4o2SUZQFDSkC3sKIgVTRMkzPSQxl8No6UaPGK4tfP+yr1prsWw9LKNZ\n"
    "nALnW4uAFr9B27NvWpyd+PSgGvbfTTBemA/BL61/Pc3g+7iLlTYhF5FNXDC+vgGy\n"
    "z/ttY+GeTWnxEAK2XaF5Lf8SNQKBgQDBzvhNa8VsgN7pY+16uDqQmMi1lhoWfNnI\n"
    "1oajaFhFGaFfHT+sN0VY9AushsbbC9ao4DnVL1ISUlbHLU8JJSiUZgTgjmtgP98g\n"
    "lVdiM5MGUvKx9YYRHFAlCRBjiRxlX6t8M7WZvbAWDGLIEeO4bRkbBMeqVAtmG/y4\n"
    "pdRJ8nBn8wKBgDiO2bwVtb7xuTaGXcPhbOFefKCoRDnDSPlgjp6U08odAdNdaANg\n"
    "TviJ8aepesHmSJ705x4Kl3o4+AcdSpSdu4veNCjYpxexQClMJvE5d5+ATJD/jME6\n"
    "j8tU4BasD01wW7u1P+vgfh1r3zJcWzcwHQ6B2enHOGuEiq2eFhyfokbVAoGBAKzx\n"
    "NI9ZmQ0unjujyPlWRiRbwdaP/+2LMYfPLsvIQ+Q9b8uBPR0/IOm0tGoaxn4WvVFq\n"
    "7RB4LoNc6ETKAJoHh4OM2dNMIzL7K+9WdGiT3yGoiRsWHbFNE5NI2FAJvMYVLeAi\n"
    "AG4VX3j9SnR/yjX7XIjIpicu4hEW7lgS2jG2XmnTAoGBAMdPrkRpD6Z37zNgVPLm\n"
    "I5rW+0lPs+1O1wI9Gol6aN5yky9+eOyEyb7J5dvO2bit2+V2wfTjWC4jcNwSG24P\n"
    "4DoYwMDi4efp1v+Rgp6AYwv4hQAbVuwuqIqNh5/dt1q4+PTOUnY5QZ4B9q3t+cF2\n"
    "/Aq5cecnOX3x5V1ULVC/pYlD\n"
    "-----END PRIVATE KEY-----\n",
    "-----BEGIN PRIVATE KEY-----\n"
    "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQCg+KVq7yAWpA+0\n"
    "n64Ev8XZi/hROy1G2RFB2kMOnhjzmadhmu67lBBfASunluFdS1BttRjGZfnX71dT\n"
    "i6PDt7P41/VKr5AQiYrkm0MUKV+atQ9JldFR2YI8Q0mevC7WaOzxKV5jHSEbgVe7\n"
    "0IamKgirJI2RYkD8flSxX2srCAIBXJqd6FggItt4D7XwxQHCEcC8TRHPA9lB5gfu\n"
    "rDGgm9KKS3BPllI0Bc/AHiBN3OMtOcGxOQ+gUyOUrq+hXONtsr72lDq+/xB13bOE\n"
    "0EIPUueunOzNXfzJNXfoXWVfS1gC38ZAVP4PnDQBQXNDBhsGt/q5EWNRyKh2SIQR\n"
    "YHdWboC5AgMBAAECggEAOYOd1u9Jj81erzK+goPitTAFsUBrlPzJ5bWOcBKc56zm\n"
    "2UD6O5tTnh5U8rQ+IY9fVVN3Xqvg8P5bPUaPZMamTysaQW0pFD+QmM3A0dtWhXhb\n"
    "1fbpq00D83Q3QbgLJCCpSCF30AIAakt0hW6kLYqnPj75NhDdF1or+JQXPnDGBqX2\n"
    "RamASPvfpFlLRMNL9oVf6oncCQ4a1lN0wZfgFqfBG5JNhOlqXD4yi4Qt87pZ4zTQ\n"
    "yC6rVFOl+ZgeVwbBkS/hBMx6qhwllP7IoBHcWvIK+z057hIVP/2UGiwdzVTbzp/h\n"
    "m4107g5bo4t7I60VLG61X6N3a5u9Cbbi8zN4zc104QKBgQDaW/ldz4YS84sw8gFN\n"
    "Iryk5KaZJJKRVEtwg4Zji4qT4uJPrQH4KZT3Sv1ILWrqyy3cbjpvWA0JCrU2y3gZ\n"
    "/YzxtMsm8EFwxMx+xYmT6fLKHCKYF6nEnBW6IQYuhwAphUj+bl958JbDI5k44MUF\n"
    "h/CLWpdyCQh4zlxxF1s/WeXw8wKBgQC8uC8cDEJtuuiUaN78Ui0+TZ3UCADDSbg1\n"
    "Dnmpihe4MGz2v+QJg6gMCobO8bzGpOGbpuG5s2zpVAgULTZLaBXcEwVYIWenBqT0\n"
    "Y1Op5TI4ikETE9sw5O/xS9eyD/pEZ8VOvF3D153eLAhGdnSW6/nhb987uV3fTn5Y\n"
    "qSK8ptcSowKBgCGTNNOs3iO52PQssfCHX9RG6CryCatY98SUJKzXvvYgU8YGhx/+\n"
    "XM5tdGaNvTvfA+058bg/JLn4MIb9YDk22F4t+3LATH+ncv4nJ5Fbzp4vF06ljNAT\n"
    "Y+/bthSfY3H+8YtVs06PpM7agWvSe9ju3xi+VD0PkILq0CH/gmNKUmXrAoGBAKce\n"
    "o/k+kgUCI7xpMi5Xx2EI8t81RxepTMsPSoXsmBywJY5NV+9k+4fOOptAT1/J21Av\n"
    "dG0yixwFIjJb51zXi6Qb4/ureVLb+2/AFfK52MNhC0eNqemeky0ncJdqtsGk84FK\n"
    "Je6sHk0EyT883vpXdi1BGHqXKJ37sL9q6CwPwx3pAoGAOkXzBDVJHtRyXJAeIlNH\n"
    "wbng3KsFNiSiUKYQl/4guJqXb/Qn5sgRyY1jFdZNlrNLZSUOS40F2gknHJtloBwO\n"
    "UQLGV3jtr+qbq1gpYWkHUykStW2FFwwHE7U+l2Fmh5QvK3Kpg0EU2KiYq6JGomp2\n"
    "C1n+fsZ8FlfCklQEBWR+mAg=\n"
    "-----END PRIVATE KEY-----\n",
};

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

std::string SerialText(const X509* cert) {
  unsigned char* der = nullptr;
  const int length = i2d_ASN1_INTEGER(X509_get0_serialNumber(cert), &der);
  Check(length > 2 && der[1] < 0x80, "serial encoding");
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (int i = 2; i < length; ++i) {
    hex.push_back(kDigits[der[i] >> 4]);
    hex.push_back(kDigits[der[i] & 0x0f]);
  }
  OPENSSL_free(der);
  return hex;
}

void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509ExtensionPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  Check(ext && X509_add_ext(cert, ext.get(), -1) == 1, "extension");
}

std::string PemOf(const std::vector<const Issued*>& certificates) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  Check(bio != nullptr, "PEM");
  for (const Issued* issued : certificates) {
    Check(PEM_write_bio_X509(bio.get(), issued->cert.get()) == 1, "PEM");
  }
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(length));
}

void MakeDirectory(const std::string& path) {
  Check(mkdir(path.c_str(), 0700) == 0 || errno == EEXIST, "mkdir");
}

}  // namespace

EvpPkeyPtr PooledKey(int index) {
  const char* pem = kPooledKeyPem[((index % kPooledKeys) + kPooledKeys) % kPooledKeys];
  BioPtr bio(BIO_new_mem_buf(pem, -1));
  EvpPkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  Check(key != nullptr, "pooled key");
  return key;
}

std::string DerOf(const X509* cert) {
  unsigned char* der = nullptr;
  const int length = i2d_X509(cert, &der);
  Check(length > 0, "certificate encoding");
  std::string bytes(reinterpret_cast<const char*>(der), static_cast<size_t>(length));
  OPENSSL_free(der);
  return bytes;
}

std::string ThumbprintOf(const X509* cert) {
  const std::string der = DerOf(cert);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(der.data()), der.size(), digest);
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : digest) {
    hex.push_back(kDigits[b >> 4]);
    hex.push_back(kDigits[b & 0x0f]);
  }
  return hex;
}

Pki::Pki(const TempDir& dir)
    : dir_(dir.path()),
      homeDir_(dir.File("home")),
      dataDir_(dir.File("data")),
      trustFile_(dir.File("trust.pem")),
      certDir_(dir.File("trusted-certs")),
      storeDir_(dir.File("data") + "/tmrksign/MY") {
  LoadCryptoProviders();
  MakeDirectory(homeDir_);
  MakeDirectory(dataDir_);
  MakeDirectory(certDir_);
  CertSpec spec;
  spec.commonName = "Tmrk Test Root CA";
  spec.ca = true;
  spec.keyIndex = 0;
  spec.notAfterOffset = 10 * 365 * 24 * 3600;
  root_ = Issue(spec);
  Trust({});
}

Issued Pki::Issue(const CertSpec& spec) {
  Issued issued;
  issued.commonName = spec.commonName;
  issued.key = PooledKey(spec.keyIndex >= 0 ? spec.keyIndex : nextKey_++);
  if (nextKey_ >= kPooledKeys) nextKey_ = 1;

  X509Ptr cert(X509_new());
  Check(cert && X509_set_version(cert.get(), 2) == 1, "version");
  BIGNUM* raw = nullptr;
  const std::string serial = spec.serialHex.empty() ? [&] {
    char text[16];
    std::snprintf(text, sizeof text, "%x", nextSerial_++);
    return std::string(text);
  }() : spec.serialHex;
  Check(BN_hex2bn(&raw, serial.c_str()) > 0, "serial");
  BignumPtr number(raw);
  Asn1IntegerPtr integer(BN_to_ASN1_INTEGER(number.get(), nullptr));
  Check(integer && X509_set_serialNumber(cert.get(), integer.get()) == 1, "serial");

  X509_NAME* subject = X509_get_subject_name(cert.get());
  Check(X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(spec.commonName.c_str()),
                                   -1, -1, 0) == 1,
        "common name");
  if (!spec.organization.empty()) {
    Check(X509_NAME_add_entry_by_txt(
              subject, "O", MBSTRING_UTF8,
              reinterpret_cast<const unsigned char*>(spec.organization.c_str()), -1, -1, 0) == 1,
          "organization");
  }
  X509* issuerCert = spec.issuer != nullptr ? spec.issuer->cert.get() : cert.get();
  Check(X509_set_issuer_name(cert.get(), X509_get_subject_name(issuerCert)) == 1, "issuer");
  const auto setTime = [](ASN1_TIME* field, int64_t absolute, int64_t offset) {
    return absolute != 0 ? ASN1_TIME_set(field, static_cast<time_t>(absolute)) != nullptr
                         : X509_gmtime_adj(field, static_cast<long>(offset)) != nullptr;
  };
  Check(setTime(X509_getm_notBefore(cert.get()), spec.notBefore, spec.notBeforeOffset) &&
            setTime(X509_getm_notAfter(cert.get()), spec.notAfter, spec.notAfterOffset),
        "validity");
  Check(X509_set_pubkey(cert.get(), issued.key.get()) == 1, "public key");

  AddExtension(cert.get(), issuerCert, NID_basic_constraints,
               spec.ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  AddExtension(cert.get(), issuerCert, NID_key_usage,
               spec.ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
  AddExtension(cert.get(), issuerCert, NID_subject_key_identifier, "hash");
  if (spec.issuer != nullptr) {
    AddExtension(cert.get(), issuerCert, NID_authority_key_identifier, "keyid:always");
  }
  if (spec.codeSigning) AddExtension(cert.get(), issuerCert, NID_ext_key_usage, "codeSigning");
  if (!spec.email.empty()) {
    AddExtension(cert.get(), issuerCert, NID_subject_alt_name, ("email:" + spec.email).c_str());
  }

  EVP_PKEY* signer = spec.issuer != nullptr ? spec.issuer->key.get() : issued.key.get();
  Check(X509_sign(cert.get(), signer, spec.digest != nullptr ? spec.digest : EVP_sha256()) > 0,
        "signature");
  issued.cert = std::move(cert);
  issued.serialHex = SerialText(issued.cert.get());
  return issued;
}

Issued Pki::Leaf(const std::string& commonName) {
  CertSpec spec;
  spec.commonName = commonName;
  spec.issuer = &root_;
  return Issue(spec);
}

Issued Pki::Intermediate(const std::string& commonName) {
  CertSpec spec;
  spec.commonName = commonName;
  spec.issuer = &root_;
  spec.ca = true;
  return Issue(spec);
}

Issued Pki::LeafUnder(const std::string& commonName, const Issued& issuer) {
  CertSpec spec;
  spec.commonName = commonName;
  spec.issuer = &issuer;
  return Issue(spec);
}

Issued Pki::ExpiredLeaf(const std::string& commonName) {
  CertSpec spec;
  spec.commonName = commonName;
  spec.issuer = &root_;
  spec.notBeforeOffset = -60 * 24 * 3600;
  spec.notAfterOffset = -24 * 3600;
  return Issue(spec);
}

Issued Pki::SelfSigned(const std::string& commonName) {
  CertSpec spec;
  spec.commonName = commonName;
  return Issue(spec);
}

Issued Pki::Sha1Leaf(const std::string& commonName) {
  CertSpec spec;
  spec.commonName = commonName;
  spec.issuer = &root_;
  spec.digest = EVP_sha1();
  return Issue(spec);
}

Issued Pki::CodeSigningLeaf(const std::string& commonName) {
  CertSpec spec;
  spec.commonName = commonName;
  spec.issuer = &root_;
  spec.codeSigning = true;
  return Issue(spec);
}

std::string Pki::WriteDer(const std::string& fileName, const Issued& issued) const {
  const std::string path = dir_ + "/" + fileName;
  WriteFile(path, DerOf(issued.cert.get()));
  return path;
}

std::string Pki::WritePem(const std::string& fileName, const Issued& issued) const {
  return WritePemBundle(fileName, {&issued});
}

std::string Pki::WritePfx(const std::string& fileName, const PfxSpec& spec) const {
  const bool legacy = spec.cipher == PfxCipher::legacy;
  const int certNid = legacy ? NID_pbe_WithSHA1And40BitRC2_CBC : NID_aes_256_cbc;
  const int keyNid = legacy ? NID_pbe_WithSHA1And3_Key_TripleDES_CBC : NID_aes_256_cbc;
  const char* password = spec.password.c_str();
  static const unsigned char kKeyId[] = {'k', 'e', 'y', '1'};

  STACK_OF(PKCS12_SAFEBAG)* certBags = nullptr;
  STACK_OF(PKCS12_SAFEBAG)* keyBags = nullptr;
  STACK_OF(PKCS7)* safes = nullptr;
  for (const Issued* issued : spec.certificates) {
    PKCS12_SAFEBAG* bag = PKCS12_add_cert(&certBags, issued->cert.get());
    Check(bag != nullptr, "certificate bag");
    if (issued == spec.keyed) Check(PKCS12_add_localkeyid(bag, const_cast<unsigned char*>(kKeyId), 4) == 1, "key id");
  }
  if (spec.keyed != nullptr) {
    PKCS12_SAFEBAG* bag = PKCS12_add_key(&keyBags, spec.keyed->key.get(), 0, 2048, keyNid, password);
    Check(bag != nullptr && PKCS12_add_localkeyid(bag, const_cast<unsigned char*>(kKeyId), 4) == 1,
          "key bag");
  }
  if (certBags != nullptr) {
    Check(PKCS12_add_safe(&safes, certBags, certNid, 2048, password) == 1, "certificate safe");
  }
  if (keyBags != nullptr) Check(PKCS12_add_safe(&safes, keyBags, -1, 0, nullptr) == 1, "key safe");
  Pkcs12Ptr p12(PKCS12_add_safes(safes, 0));
  Check(p12 != nullptr, "PFX");
  Check(PKCS12_set_mac(p12.get(), password, -1, nullptr, 0, 2048,
                       legacy ? EVP_sha1() : EVP_sha256()) == 1,
        "MAC");
  sk_PKCS12_SAFEBAG_pop_free(certBags, PKCS12_SAFEBAG_free);
  sk_PKCS12_SAFEBAG_pop_free(keyBags, PKCS12_SAFEBAG_free);
  sk_PKCS7_pop_free(safes, PKCS7_free);

  unsigned char* der = nullptr;
  const int length = i2d_PKCS12(p12.get(), &der);
  Check(length > 0, "PFX encoding");
  const std::string path = dir_ + "/" + fileName;
  WriteFile(path, std::string(reinterpret_cast<const char*>(der), static_cast<size_t>(length)));
  OPENSSL_free(der);
  return path;
}

std::string Pki::WritePfx(const std::string& fileName, const Issued& keyed,
                          const std::string& password) const {
  PfxSpec spec;
  spec.password = password;
  spec.certificates = {&keyed};
  spec.keyed = &keyed;
  return WritePfx(fileName, spec);
}

void Pki::Trust(const std::vector<const Issued*>& extra) const {
  std::vector<const Issued*> all = {&root_};
  all.insert(all.end(), extra.begin(), extra.end());
  WriteFile(trustFile_, PemOf(all));
}

std::string Pki::WritePemBundle(const std::string& fileName,
                                const std::vector<const Issued*>& certificates) const {
  const std::string path = dir_ + "/" + fileName;
  WriteFile(path, PemOf(certificates));
  return path;
}

void Pki::AddHashed(const std::string& directory, const Issued& issued) const {
  char name[32];
  for (int n = 0;; ++n) {
    std::snprintf(name, sizeof name, "%08lx.%d", X509_subject_name_hash(issued.cert.get()), n);
    if (FileMode(directory + "/" + name) == ~0u) break;
  }
  WriteFile(directory + "/" + name, PemOf({&issued}));
}

std::string Pki::AddStoreEntry(const Issued& issued, bool withKey) const {
  MakeDirectory(dataDir_ + "/tmrksign");
  MakeDirectory(storeDir_);
  const std::string thumbprint = ThumbprintOf(issued.cert.get());
  WriteFile(storeDir_ + "/" + thumbprint + ".der", DerOf(issued.cert.get()));
  if (withKey) {
    unsigned char* der = nullptr;
    Pkcs8InfoPtr info(EVP_PKEY2PKCS8(issued.key.get()));
    const int length = info ? i2d_PKCS8_PRIV_KEY_INFO(info.get(), &der) : 0;
    Check(length > 0, "key encoding");
    const std::string keyPath = storeDir_ + "/" + thumbprint + ".key";
    WriteFile(keyPath, std::string(reinterpret_cast<const char*>(der), static_cast<size_t>(length)));
    OPENSSL_free(der);
    chmod(keyPath.c_str(), 0600);
  }
  return thumbprint;
}

std::vector<std::string> Pki::env() const {
  return {"HOME=" + homeDir_, "XDG_DATA_HOME=" + dataDir_, "SSL_CERT_FILE=" + trustFile_,
          "SSL_CERT_DIR=" + certDir_};
}

ScopedEnvironment::ScopedEnvironment(const std::vector<std::string>& entries) {
  for (const std::string& entry : entries) {
    const size_t equals = entry.find('=');
    Saved saved;
    saved.name = entry.substr(0, equals);
    const char* old = std::getenv(saved.name.c_str());
    saved.had = old != nullptr;
    if (old != nullptr) saved.value = old;
    saved_.push_back(saved);
    setenv(saved.name.c_str(), entry.substr(equals + 1).c_str(), 1);
  }
}

ScopedEnvironment::~ScopedEnvironment() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->had) {
      setenv(it->name.c_str(), it->value.c_str(), 1);
    } else {
      unsetenv(it->name.c_str());
    }
  }
}

}  // namespace tmrk::test
